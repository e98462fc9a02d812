// The built-in confirmation sound: a short, soft bell. Made once, in code, so
// the program carries no data file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "feedback/feedback.hpp"

namespace peekaroo {
namespace {

constexpr std::uint32_t sampleRate = 22050;
constexpr std::uint32_t sampleCount = 4851;  // 0.22 s
constexpr std::uint32_t dataSize = sampleCount * 2;
constexpr std::uint32_t fileSize = 44 + dataSize;

using TinkFile = std::array<std::uint8_t, fileSize>;

void put16(TinkFile& out, std::size_t at, std::uint16_t value) {
    out[at] = std::uint8_t(value & 0xff);
    out[at + 1] = std::uint8_t(value >> 8);
}

void put32(TinkFile& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

void putTag(TinkFile& out, std::size_t at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(tag[i]);
}

// A struck bell: a main partial near 1.57 kHz and a quieter, faster-dying
// inharmonic partial at 2.76 times it, with a 4 ms attack so the onset does
// not click. The last 30 ms fade to silence so the end does not click
// either. The peak stays near a third of full scale.
double bell(double t) {
    constexpr double twoPi = 2 * std::numbers::pi;
    constexpr double fundamental = 1568;
    constexpr double overtone = fundamental * 2.756;
    constexpr double attack = 0.004;
    constexpr double fadeOut = 0.030;
    constexpr double length = double(sampleCount - 1) / sampleRate;

    double value = 1.00 * std::exp(-t / 0.055) * std::sin(twoPi * fundamental * t) +
                   0.30 * std::exp(-t / 0.022) * std::sin(twoPi * overtone * t);
    if (t < attack) value *= std::sin(std::numbers::pi / 2 * t / attack);
    double left = length - t;
    if (left < fadeOut) value *= 0.5 - 0.5 * std::cos(std::numbers::pi * left / fadeOut);
    return 0.32 * value;
}

TinkFile makeTink() {
    TinkFile out{};
    putTag(out, 0, "RIFF");
    put32(out, 4, fileSize - 8);
    putTag(out, 8, "WAVE");
    putTag(out, 12, "fmt ");
    put32(out, 16, 16);  // format chunk size
    put16(out, 20, 1);   // linear PCM
    put16(out, 22, 1);   // mono
    put32(out, 24, sampleRate);
    put32(out, 28, sampleRate * 2);  // bytes per second
    put16(out, 32, 2);               // block alignment
    put16(out, 34, 16);              // bits per sample
    putTag(out, 36, "data");
    put32(out, 40, dataSize);
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        double scaled = std::round(bell(double(i) / sampleRate) * 32767);
        auto sample = std::int16_t(std::clamp(scaled, -32767.0, 32767.0));
        put16(out, 44 + 2 * std::size_t(i), std::uint16_t(sample));
    }
    return out;
}

}  // namespace

std::span<const std::uint8_t> tinkSound() {
    static const TinkFile sound = makeTink();
    return sound;
}

}  // namespace peekaroo

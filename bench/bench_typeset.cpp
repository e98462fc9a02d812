// The typesetting child as a marked-up shot meets it: starting it with the
// shot's two sizes of the font (and ending it), and one keystroke's round
// trip: the note shaped again in the child and its glyphs blended here.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/picture.hpp"
#include "markup/typeset.hpp"

namespace {

using peekaroo::markup::Typesetter;

void OpenAndEnd(benchmark::State& state) {
    for (auto _ : state) {
        auto notes = Typesetter::open(16);
        auto numbers = Typesetter::open(13);
        if (!notes || !numbers) {
            state.SkipWithError("no typesetter");
            return;
        }
    }
}
BENCHMARK(OpenAndEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void Keystroke(benchmark::State& state) {
    auto notes = Typesetter::open(16);
    if (!notes) {
        state.SkipWithError("no typesetter");
        return;
    }
    peekaroo::Picture field = peekaroo::Picture::make(600, 40);
    std::memset(field.pixels.get(), 0, field.size());
    const std::string typed = "The Save button should sit right of Cancel";
    std::size_t length = 1;
    for (auto _ : state) {
        auto line = (*notes)->shape(std::string_view(typed).substr(0, length));
        (*notes)->draw(field, line, 4, 28, {240, 240, 240}, field.rect());
        benchmark::DoNotOptimize(field.pixels.get());
        length = length % typed.size() + 1;
    }
}
BENCHMARK(Keystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

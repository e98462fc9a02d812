// shot.md with hostile window titles, application names and folder paths:
// the titles, cleaned as the front ends clean them, stay on their own
// line and read back unchanged; both picture paths lie directly in the shot
// folder; the record has exactly the lines it should.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "store/store.hpp"

using namespace peekaroo;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos);  // every line ends with CR LF
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string folder = input.ConsumeRandomLengthString(200);
    const std::string app = singleLine(validUtf8(input.ConsumeRandomLengthString(200)));
    const std::string title =
        singleLine(validUtf8(input.ConsumeRandomLengthString(400)));
    const std::string note = input.ConsumeRandomLengthString(100);
    // The region and sizes come from the picture code, never from outside.
    auto coordinate = [&] { return input.ConsumeIntegralInRange<int>(0, 1 << 20); };
    const Rectangle region =
        Rectangle::canonical(coordinate(), coordinate(), coordinate(), coordinate());
    const int width = coordinate(), height = coordinate();
    const auto when = WallTime(std::chrono::seconds(input.ConsumeIntegralInRange<std::int64_t>(
        0, std::int64_t(1) << 33)));  // ~270 years: as far as the clock reaches

    const std::string text = shotText(folder, when, app, title, region, width, height, note);
    if (hasLineBreak(folder) || hasLineBreak(note)) return 0;  // the user's own words
    const std::vector<std::string> lines = linesOf(text);
    std::size_t expected = 8 + !app.empty() + !title.empty() + (note.empty() ? 0 : 2);
    FUZZ_CHECK(lines.size() == expected);

    const std::string shotFolder = joinPath({folder});
    for (std::string_view file : {"crop.png", "full.png"}) {
        std::string path = joinPath({folder, file});
        FUZZ_CHECK(path.ends_with(file));
        std::string parent = path.substr(0, path.size() - file.size());
        FUZZ_CHECK(parent.empty() || parent == shotFolder + "/" || parent == "/");
    }
    FUZZ_CHECK(lines[4] == "- Close-up: " + joinPath({folder, "crop.png"}));
    FUZZ_CHECK(lines[5] == "- Whole screen: " + joinPath({folder, "full.png"}));
    std::size_t next = 7;
    if (!app.empty()) FUZZ_CHECK(lines[next++] == "- App: " + app);
    if (!title.empty()) FUZZ_CHECK(lines[next++] == "- Window: " + title);
    FUZZ_CHECK(lines[next].starts_with("- Region in full.png (pixels): x "));
    if (!note.empty()) FUZZ_CHECK(lines.back() == note && lines[next + 1].empty());
    return 0;
}

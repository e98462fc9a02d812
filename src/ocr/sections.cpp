// The text's sections in shot.md.
#include <algorithm>

#include "ocr/ocr.hpp"

namespace peekaroo {

std::string textSection(std::string_view text, std::string_view heading) {
    if (text.empty()) return {};
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // A Markdown fence closes at the first run of backticks at least as long as its opening, so
    // this one is longer than the longest run in the text: a run of 4 gives 5, none gives 3.
    std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    std::string section = "\n";
    section += heading;
    section += "\n";
    section += fence + "\n";
    section += text;
    section += "\n" + fence + "\n";
    section += machineReadNote;
    section += "\n";
    return section;
}

std::string withTexts(const TextJob& job, const std::vector<std::string>& texts) {
    // The parts enclose the pieces (part 0, section 0, part 1 and so on), hence one part more than
    // pieces.
    if (job.parts.size() != job.pieces.size() + 1 || texts.size() != job.pieces.size()) return {};
    std::string whole = job.parts.front();
    bool any = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string section = textSection(texts[i], job.pieces[i].heading);
        any = any || !section.empty();
        whole += section;
        whole += job.parts[i + 1];
    }
    return any ? whole : std::string();
}

}  // namespace peekaroo

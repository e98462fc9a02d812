/*
 * Each text is put together whole, line feed included, before the single writeAll call; report
 * adds its prefix and passes through writeErrorLine.
 */
#include "core/report.hpp"

#include <unistd.h>

#include <string>

#include "core/files.hpp"

namespace peekaroo {

void writeErrorLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    (void)writeAll(STDERR_FILENO, text);
}

void report(std::string_view message) {
    std::string line = "Peekaroo: ";
    line += message;
    writeErrorLine(line);
}

}  // namespace peekaroo

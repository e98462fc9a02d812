#include "entry/roles.hpp"

#include <unistd.h>

#include <string_view>

#include "core/helper.hpp"
#include "markup/fonts.hpp"
#include "ocr/ocr.hpp"

namespace peekaroo {

void serveHelperRole(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return;
    const std::string_view name = argv[0];
    int (*serve)(int) = nullptr;
    if (name == textReaderRole)
        serve = serveReading;
    else if (name == typesetterRole)
        serve = markup::serveTypesetting;
    else
        return;
    // _exit: the engine's and the font libraries' own cleanup at exit is
    // nothing a child that ends with its work needs, and may not be safe.
    ::_exit(enterHelperRole(argc, argv) ? serve(STDIN_FILENO) : 0);
}

}  // namespace peekaroo

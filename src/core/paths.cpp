#include "core/paths.hpp"

#include <cstdlib>
#include <filesystem>

namespace peekaroo {

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    if (joined.empty()) return joined;
    std::string clean = std::filesystem::path(joined).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean.empty() ? std::string(".") : clean;
}

std::string tempFolder() {
    std::string dir = envValue("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace peekaroo

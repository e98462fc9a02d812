#include "world.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace store_testing {

using namespace std::chrono;

world::world(const std::vector<std::string>& programs) {
    for (const auto& name : programs) standIns.add(name);
    env.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home / "config"},
        {"TMPDIR", tmp.path()},
        {"PATH", standIns.bin()},
        {"TZ", "UTC"}});
    tzset();
}

world::~world() {
    env.reset();
    tzset();
}

void world::settings(const std::vector<std::string>& fields, const std::string& folder) const {
    std::string text = "{\"folder\": \"" + (folder.empty() ? shots() : folder) + "\"";
    for (const auto& field : fields) text += ", " + field;
    text += "}";
    std::string path = peekaroo::settingsPath();
    mkdir((home / "config").c_str(), 0700);
    mkdir((home / "config/Peekaroo").c_str(), 0700);
    testing_support::writeFile(path, text, 0600);
}

calls world::settledCalls(std::size_t expected) const {
    EXPECT_TRUE(standIns.waitForCalls(expected)) << "fewer than " << expected << " calls came";
    std::this_thread::sleep_for(milliseconds(300));
    return standIns.calls();
}

peekaroo::wallTime shotTime(nanoseconds extra) {
    return sys_days{year{2025} / 3 / 7} + hours{14} + minutes{25} + seconds{1} + extra;
}

void setModified(const std::string& path, peekaroo::wallTime time) {
    auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                         {since / 1'000'000'000, since % 1'000'000'000}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace store_testing

/*
 * Sets up and takes down what a store test touches outside its own code: environment, settings
 * file, mounts and file times. A World changes the environment of the whole process, so the code
 * under test has to run while it lives. Its destructor waits for the reading before it puts the
 * old environment back.
 */
#include "world.hpp"

#include "ocr/ocr.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace store_testing {

using namespace std::chrono;

World::World(const std::vector<std::string>& programs) {
    for (const auto& name : programs) standIns.add(name);
    env.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home / "config"},
        {"TMPDIR", tmp.path()},
        {"XDG_RUNTIME_DIR", tmp.path()},
        {"PATH", standIns.bin()},
        {"TZ", "UTC"}});
    // The C library may keep the zone it read earlier, so a new TZ counts for sure only after this
    // call; the destructor repeats it for the old value.
    tzset();
}

// The reading is finished first, while the environment and the temporary folders are still there;
// the folders go with the members, after this body.
World::~World() {
    peekaroo::finishReading();
    env.reset();
    tzset();
}

// Each of `fields` is pasted in as it stands, so it must be a whole JSON member; the folder is not
// escaped either.
void World::settings(const std::vector<std::string>& fields, const std::string& folder) const {
    std::string text = "{\"folder\": \"" + (folder.empty() ? shots() : folder) + "\"";
    for (const auto& field : fields) text += ", " + field;
    text += "}";
    std::string path = peekaroo::settingsPath();
    // The results are ignored, so a second call in the same World finds the folders there and just
    // rewrites the file.
    mkdir((home / "config").c_str(), 0700);
    mkdir((home / "config/Peekaroo").c_str(), 0700);
    testing_support::writeFile(path, text, 0600);
}

Calls World::settledCalls(std::size_t expected) const {
    EXPECT_TRUE(standIns.waitForCalls(expected)) << "fewer than " << expected << " calls came";
    // Anything unwanted has shown up once every program started has ended.
    EXPECT_TRUE(testing_support::childrenCollected()) << "a started program never ended";
    return standIns.calls();
}

ScratchMount::ScratchMount(const std::string& source, const std::string& where, const char* type,
                           unsigned long flags, const std::string& data)
    : where_(where) {
    // Tried once per process and shared by later mounts. Making "/" private keeps them from
    // spreading to the namespace this one was copied from.
    static const bool ownNamespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!ownNamespace) return;
    // Linux ignores MS_RDONLY on the first bind, hence the bind alone here and the remount below.
    const unsigned long readOnlyBind = MS_BIND | MS_RDONLY;
    bool bindReadOnly = (flags & readOnlyBind) == readOnlyBind;
    mounted_ = ::mount(source.c_str(), where.c_str(), type, bindReadOnly ? static_cast<unsigned long>(MS_BIND) : flags,
                       data.empty() ? nullptr : data.c_str()) == 0;
    if (mounted_ && bindReadOnly)
        mounted_ = ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                           nullptr) == 0;
}

ScratchMount::~ScratchMount() {
    ::umount2(where_.c_str(), MNT_DETACH);
}

peekaroo::WallTime shotTime(nanoseconds extra) {
    return sys_days{year{2025} / 3 / 7} + hours{14} + minutes{25} + seconds{1} + extra;
}

void setModified(const std::string& path, peekaroo::WallTime time) {
    auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    // Whole seconds and the rest apart: 1'500'000'000 becomes {1, 500'000'000}. The access time is
    // set to the same value.
    timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                         {since / 1'000'000'000, since % 1'000'000'000}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace store_testing

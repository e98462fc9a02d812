#include "feedback/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "core/spawn.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {
namespace {

// A file of the right length is played as it is, whatever it holds, as long
// as only this user can have written it. Nothing follows a link standing at
// the path, and O_NONBLOCK keeps a FIFO planted there from stalling the shot.
bool soundFileReady(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::size_t(st.st_size) == tinkSound().size() && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file at the path is never opened for writing: in a shared folder it
// may be another user's that this one is allowed to write. The sound is
// made whole under a fresh name of our own (O_EXCL, so nothing planted there
// is followed or reused) and renamed over the path. Where the path is held
// by a file we may not replace (another user's, in a sticky folder), the
// shot stays silent and says so once.
bool placeSoundFile(const std::string& path) {
    if (soundFileReady(path)) return true;
    std::string fresh = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(fresh.data(), O_CLOEXEC));
    if (!fd) {
        int err = errno;
        report("no sound: " + systemError("write " + path, err).message);
        return false;
    }
    auto sound = tinkSound();
    int err = writeAll(fd.get(), {reinterpret_cast<const char*>(sound.data()), sound.size()});
    if (err == 0 && ::close(fd.release()) != 0) err = errno;
    if (err == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) err = errno;
    if (err == 0) return true;
    ::unlink(fresh.c_str());
    report("no sound: " + systemError("replace " + path, err).message);
    return false;
}

}  // namespace

void notify(std::string_view title, std::string_view body, Notice kind) {
    auto program = findProgram("notify-send");
    if (!program) return;
    std::vector<std::string> args = {"-a", "Peekaroo", "-t", "2500", "-i", "peekaroo",
                                     "-h", "string:desktop-entry:peekaroo"};
    if (kind == Notice::transient) args.push_back("-e");
    args.emplace_back(title);
    args.emplace_back(body);
    (void)startProgram(*program, args);
}

std::string soundFilePath() {
    std::string runtime = envValue("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return joinPath({runtime, "peekaroo-tink.wav"});
    return joinPath({tempFolder(), "peekaroo-tink-" + std::to_string(::geteuid()) + ".wav"});
}

void reportFailure(std::string_view notice, std::string_view line, std::string_view title) {
    report(line.empty() ? notice : line);
    notify(title, notice);
}

void playTink() {
    std::string path = soundFilePath();
    if (!placeSoundFile(path)) return;

    struct Player {
        const char* name;
        std::vector<std::string> args;
    };
    const std::array<Player, 3> players = {{
        {"paplay", {path}},
        {"pw-play", {path}},
        {"aplay", {"-q", path}},
    }};
    for (const auto& candidate : players) {
        auto program = findProgram(candidate.name);
        if (!program) continue;
        (void)startProgram(*program, candidate.args);
        return;
    }
}

}  // namespace peekaroo

#include "feedback/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "core/spawn.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {
namespace {

// A file of the right length is played as it is, whatever it holds. Nothing
// follows a link standing at the path, and O_NONBLOCK keeps a FIFO planted
// there from stalling the shot.
bool soundFileReady(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::size_t(st.st_size) == tinkSound().size();
}

}  // namespace

void notify(std::string_view title, std::string_view body) {
    auto program = findProgram("notify-send");
    if (!program) return;
    (void)startProgram(*program,
                       {"-a", "Peekaroo", "-t", "2500", std::string(title), std::string(body)});
}

void reportFailure(std::string_view message) {
    report(message);
    notify("Peekaroo", message);
}

void playTink() {
    std::string path = joinPath({tempFolder(), "peekaroo-tink.wav"});
    if (!soundFileReady(path)) {
        auto sound = tinkSound();
        (void)writeWholeFile(path, {reinterpret_cast<const char*>(sound.data()), sound.size()},
                             linkAtPath::refuse);
    }

    struct player {
        const char* name;
        std::vector<std::string> args;
    };
    const std::array<player, 3> players = {{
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

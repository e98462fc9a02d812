#include "feedback/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/spawn.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {
namespace {

constexpr std::size_t tinkFileSize = 9746;

// A file of the right length is played as it is, whatever it holds. Nothing
// follows a link standing at the path, and O_NONBLOCK keeps a FIFO planted
// there from stalling the shot.
bool soundFileReady(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::size_t(st.st_size) == tinkFileSize;
}

void writeSoundFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto sound = tinkSound();
    std::size_t done = 0;
    while (done < sound.size()) {
        ssize_t n = ::write(fd.get(), sound.data() + done, sound.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

}  // namespace

void notify(std::string_view title, std::string_view body) {
    auto program = findProgram("notify-send");
    if (!program) return;
    (void)startProgram(*program,
                       {"-a", "Peekaroo", "-t", "2500", std::string(title), std::string(body)});
}

void playTink() {
    std::string path = joinPath({tempFolder(), "peekaroo-tink.wav"});
    if (!soundFileReady(path)) writeSoundFile(path);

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

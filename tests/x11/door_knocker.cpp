// Knocks on the resident program's door as an agent's server would: asks it
// to point and prints what came back within 3 seconds: "answered" (a frame),
// "closed" (the connection ended without one), "silent" (nothing yet) or
// "refused" (no connection), then ends;
// with "--wait" it keeps the connection open until killed.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void text(std::string& frame, const std::string& value) {
    const std::uint32_t size = std::uint32_t(value.size());
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame += value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool wait = argc > 2 && std::strcmp(argv[2], "--wait") == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::puts("refused");
        return 0;
    }
    std::string ask;
    text(ask, "Let me in?");
    text(ask, "knocker");
    const std::uint32_t markup = 0;
    ask.append(reinterpret_cast<const char*>(&markup), sizeof markup);
    std::string frame;
    const std::uint32_t length = std::uint32_t(ask.size());
    frame.append(reinterpret_cast<const char*>(&length), sizeof length);
    frame += ask;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
        std::puts("closed");
        return 0;
    }
    if (wait) {
        for (;;) ::pause();
    }
    // A door that listens shows its overlay and answers only after the
    // person: that is "silent" here.
    const timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[4];
    const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
    // A door shut on a request still unread ends in a reset, not an end.
    const bool waited = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    std::puts(got == ssize_t(sizeof reply) ? "answered" : waited ? "silent" : "closed");
    return 0;
}

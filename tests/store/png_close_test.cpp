// A picture whose file fails to close (a full disk or a quota on NFS reports
// the failed write only there) is a failed picture: the shot is not
// confirmed. This binary's own close() fails that way for armed PNG files.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "render/render.hpp"
#include "shoot.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {
std::atomic<bool> failPngClose{false};
}

// Closes the descriptor, then reports an I/O error for a PNG file while
// armed, as a network file system does.
extern "C" int close(int fd) {
    bool fail = false;
    if (failPngClose) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        fail = n > 0 && std::string_view(target, std::size_t(n)).ends_with(".png");
    }
    long result = ::syscall(SYS_close, fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return int(result);
}

namespace peekaroo {
namespace {

using testing_support::ScopedEnv;
using testing_support::StandIns;
using testing_support::TempDir;

TEST(PngClose, AFailedCloseFailsThePictureAndTheShotIsNotConfirmed) {
    TempDir home;
    StandIns standIns{"notify-send", "paplay", "pw-play", "aplay"};
    ScopedEnv env{{"HOME", home.path()},
                  {"XDG_CONFIG_HOME", home / ".config"},
                  {"TMPDIR", home.path()},
                  {"PATH", standIns.bin() + ":/usr/bin:/bin"}};
    Picture picture = Picture::make(64, 48);
    for (std::size_t i = 0; i < picture.size(); ++i) picture.pixels[i] = 200;

    ASSERT_TRUE(writePNG(picture, home / "fine.png"));
    failPngClose = true;
    auto written = writePNG(picture, home / "full.png");
    bool copied = false;
    bool saved =
        store_testing::shoot(picture, {10, 10, 30, 30}, std::chrono::system_clock::now(), "", "",
                             "", [&](const peekaroo::ClipboardContent&) { return copied = true; });
    failPngClose = false;

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "write " + home / "full.png" + ": Input/output error");
    EXPECT_FALSE(saved);
    EXPECT_FALSE(copied);
    ASSERT_TRUE(standIns.waitForCalls(1));
    auto calls = standIns.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), "Could not write the pictures.");
}

}  // namespace
}  // namespace peekaroo

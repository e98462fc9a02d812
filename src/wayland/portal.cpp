// The desktop portal's screenshot service, for compositors without
// screencopy (GNOME, KDE) or where it failed: one picture of the whole
// desktop over the session bus, cut into one picture per output.
#include "wayland/portal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "render/png.hpp"
#include "wayland/layout.hpp"
#include "wayland/portal_uri.hpp"
#include "wayland/sdbus.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* responseRule =
    "type='signal',interface='org.freedesktop.portal.Request',member='Response'";
constexpr auto answerLimit = std::chrono::seconds(60);

// Only reached once sdBus() has loaded the library.
const SdBusLibrary& sd() {
    return **sdBus();
}
void closeBus(sd_bus* bus) {
    sd().flushCloseUnref(bus);
}
void dropMessage(sd_bus_message* message) {
    sd().messageUnref(message);
}
void dropSlot(sd_bus_slot* slot) {
    sd().slotUnref(slot);
}

using BusHandle = CHandle<sd_bus, closeBus>;
using MessageHandle = CHandle<sd_bus_message, dropMessage>;
using SlotHandle = CHandle<sd_bus_slot, dropSlot>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd().errorFree(&error); }
    // The readable message of a failed call: the bus error's own text, or
    // that of the returned code.
    std::string message(int code) const {
        if (error.message && *error.message) return error.message;
        return std::strerror(code < 0 ? -code : code);
    }
};

// One connection per process, made on first use.
Result<sd_bus*> sessionBus() {
    static BusHandle bus;
    if (bus) return bus.get();
    auto library = sdBus();
    if (!library)
        return std::unexpected(
            withCause("no desktop bus, so there is no way to ask for a picture", library.error()));
    sd_bus* made = nullptr;
    if (int r = sd().openUser(&made); r < 0)
        return fail(std::string("no desktop bus, so there is no way to ask for a picture: ") +
                    std::strerror(-r));
    bus.reset(made);
    return bus.get();
}

// Whether the body holds at least `wanted` values, counted by sd-bus itself.
bool hasValues(sd_bus_message* m, int wanted) {
    if (sd().messageRewind(m, 1) < 0) return false;
    int count = 0;
    while (count < wanted && sd().messagePeekType(m, nullptr, nullptr) > 0 &&
           sd().messageSkip(m, nullptr) >= 0)
        ++count;
    return count >= wanted;
}

struct PortalAnswer {
    std::string sender;
    std::string handle;
    std::optional<MessageHandle> response;
};

// Signals are looked at in arrival order; the first that comes from the
// portal, on our request's path, with a code and results, is the answer.
int takeResponse(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* answer = static_cast<PortalAnswer*>(data);
    if (answer->response) return 0;
    std::uint8_t type = 0;
    if (sd().messageGetType(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    const char* sender = sd().messageGetSender(m);
    const char* path = sd().messageGetPath(m);
    if (!sender || !path) return 0;
    if (answer->sender != sender || answer->handle != path) return 0;
    if (!hasValues(m, 2)) return 0;
    answer->response = MessageHandle(sd().messageRef(m));
    return 0;
}

// The response code when the first value is one, else 0; the "uri" result
// when the second value is a{sv} holding it as a string, else "".
void readResponse(sd_bus_message* m, std::uint32_t& code, std::string& uri) {
    code = 0;
    uri.clear();
    sd().messageRewind(m, 1);
    char type = 0;
    const char* contents = nullptr;
    if (sd().messagePeekType(m, &type, &contents) > 0 && type == 'u')
        sd().messageRead(m, "u", &code);
    else
        sd().messageSkip(m, nullptr);
    if (sd().messagePeekType(m, &type, &contents) <= 0 || type != 'a' || !contents ||
        std::string_view(contents) != "{sv}")
        return;
    if (sd().messageEnterContainer(m, 'a', "{sv}") < 0) return;
    while (sd().messageEnterContainer(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd().messageRead(m, "s", &key) < 0) return;
        if (std::string_view(key) == "uri" &&
            sd().messagePeekType(m, &type, &contents) > 0 && contents &&
            std::string_view(contents) == "s") {
            const char* value = nullptr;
            if (sd().messageRead(m, "v", "s", &value) >= 0 && value) uri = value;
        } else {
            sd().messageSkip(m, "v");
        }
        sd().messageExitContainer(m);
    }
}

// The portal's file, deleted on every way out once it was opened, and only
// while the path still names the file we opened.
class PortalFile {
public:
    PortalFile(std::string path, UniqueFd fd, struct stat st)
        : path_(std::move(path)), fd_(std::move(fd)), st_(st) {}
    PortalFile(const PortalFile&) = delete;
    PortalFile& operator=(const PortalFile&) = delete;
    ~PortalFile() {
        struct stat now;
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == st_.st_dev &&
            now.st_ino == st_.st_ino)
            ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    std::size_t size() const { return std::size_t(st_.st_size); }

private:
    std::string path_;
    UniqueFd fd_;
    struct stat st_;
};

int clampInt(std::int64_t v) {
    return int(std::clamp<std::int64_t>(v, INT32_MIN / 2, INT32_MAX / 2));
}

// Each screen's part of the desktop's picture: its logical rectangle within
// the desktop's, times the picture's own scale (its size over the desktop's
// logical size), since the portal draws the whole desktop at one scale
// whatever each output's own. None when the picture's shape is not the
// desktop's: it cannot be a picture of this desktop.
std::optional<std::vector<Rectangle>> screenParts(const std::vector<Rectangle>& logical,
                                                  Rectangle picture) {
    std::optional<Rectangle> desktop;
    for (const Rectangle& r : logical) {
        if (r.empty()) continue;
        if (!desktop) {
            desktop = r;
            continue;
        }
        desktop = Rectangle{std::min(desktop->x0, r.x0), std::min(desktop->y0, r.y0),
                            std::max(desktop->x1, r.x1), std::max(desktop->y1, r.y1)};
    }
    if (!desktop || picture.empty()) return std::nullopt;
    const double sx = double(picture.width()) / desktop->width();
    const double sy = double(picture.height()) / desktop->height();
    // Rounding of either side may differ by a pixel or so at any scale.
    if (std::abs(sx - sy) * std::max(desktop->width(), desktop->height()) > 2 * std::max(sx, sy))
        return std::nullopt;
    std::vector<Rectangle> parts;
    for (const Rectangle& r : logical) {
        if (r.empty()) {
            parts.push_back({});
            continue;
        }
        auto at = [](int v, int origin, double s) {
            return clampInt(std::llround((std::int64_t(v) - origin) * s));
        };
        parts.push_back(Rectangle{at(r.x0, desktop->x0, sx), at(r.y0, desktop->y0, sy),
                                  at(r.x1, desktop->x0, sx), at(r.y1, desktop->y0, sy)}
                            .intersect(picture));
    }
    return parts;
}

// The size of a screen's own picture: its mode's pixels as the user sees
// them (a quarter turn trades width and height), which its part of the
// desktop's picture has unless the desktop was drawn at another scale than
// the output's (GNOME with mixed scales); the part's own size where the mode
// is unknown or beyond belief.
std::pair<int, int> pixelSize(const WlScreen& screen, Rectangle part) {
    if (screen.width <= 0 || screen.height <= 0 || screen.width > int(largestPictureSide) ||
        screen.height > int(largestPictureSide))
        return {part.width(), part.height()};
    const Rectangle seen = uprightBounds(screen.transform, screen.width, screen.height);
    return {seen.width(), seen.height()};
}

// Nearest-neighbour resampling of the part onto the screen's pixels: the
// source index of target index t of n, over a source span of m.
int sourceIndex(int t, int n, int m) {
    return int((2 * std::int64_t(t) + 1) * m / (2 * std::int64_t(n)));
}

}  // namespace

Rectangle logicalRect(const WlScreen& screen) {
    if (screen.logicalWidth > 0 && screen.logicalHeight > 0)
        return {screen.logicalX, screen.logicalY,
                clampInt(std::int64_t(screen.logicalX) + screen.logicalWidth),
                clampInt(std::int64_t(screen.logicalY) + screen.logicalHeight)};
    const int s = screen.scale > 0 ? screen.scale : 1;
    const Rectangle seen = uprightBounds(screen.transform, screen.width, screen.height);
    return Rectangle::canonical(screen.x, screen.y,
                                clampInt(std::int64_t(screen.x) + seen.width() / s),
                                clampInt(std::int64_t(screen.y) + seen.height() / s));
}

Result<void> sliceDesktop(WlApp& app, const std::string& uri) {
    auto path = filePath(uri);
    if (!path) return std::unexpected(path.error());
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(readFailure(std::strerror(errno)));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(readFailure(std::strerror(errno)));
    // Anything but a regular file (a FIFO, a device) is neither read nor
    // deleted.
    if (!S_ISREG(st.st_mode)) return std::unexpected(readFailure("not a regular file"));
    PortalFile file(*path, std::move(fd), st);

    if (file.size() == 0) return std::unexpected(readFailure("the file is empty"));
    // Read, never mapped: the file is another program's (xdg-desktop-portal-wlr
    // writes every picture to one fixed path), and a mapped file cut short
    // under us kills the process with SIGBUS. One cut short while read is
    // a damaged picture, said as such.
    std::vector<std::uint8_t> bytes(file.size());
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(file.fd(), bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(readFailure(std::strerror(errno)));
        if (n == 0) break;
        got += std::size_t(n);
    }
    bytes.resize(got);
    PngReader png;
    if (auto opened = png.open({bytes.data(), bytes.size()}); !opened)
        return std::unexpected(readFailure(opened.error().message));

    // A desktop of several screens may be larger than any one, but one
    // screen's picture is held to what a screen can be: a small file of few
    // colours can otherwise ask for gigabytes.
    auto believable = [](int width, int height) {
        return width <= largestSide && height <= largestSide;
    };
    if (app.screens.size() == 1) {
        if (!believable(png.rect().width(), png.rect().height()))
            return std::unexpected(readFailure("the picture is larger than any screen"));
        auto picture = png.whole();
        if (!picture) return std::unexpected(readFailure(picture.error().message));
        app.screens.front()->shot = std::move(*picture);
        app.screens.front()->shotTransform = transformNormal;  // the desktop is upright
        return {};
    }

    // Several screens: each row goes straight into the pictures it belongs
    // to, so the desktop is never held whole beside its parts.
    struct Cut {
        WlScreen* screen;
        Rectangle part;
        Picture picture;
        int next = 0;  // the first of its rows not yet filled
    };
    std::vector<Rectangle> logical;
    for (auto& screen : app.screens) logical.push_back(logicalRect(*screen));
    const auto parts = screenParts(logical, png.rect());
    std::vector<Cut> cuts;
    for (std::size_t i = 0; parts && i < app.screens.size(); ++i) {
        const Rectangle part = (*parts)[i];
        if (part.empty()) continue;
        auto [width, height] = pixelSize(*app.screens[i], part);
        if (!believable(width, height)) continue;
        cuts.push_back({app.screens[i].get(), part, Picture::make(width, height)});
    }
    auto place = [&cuts](int y, const std::uint8_t* row) {
        for (Cut& c : cuts) {
            const int w = c.picture.width, h = c.picture.height;
            while (c.next < h && c.part.y0 + sourceIndex(c.next, h, c.part.height()) <= y) {
                std::uint8_t* out = c.picture.row(c.next++);
                const std::uint8_t* in = row + std::size_t(c.part.x0) * 4;
                if (w == c.part.width()) {
                    std::memcpy(out, in, c.picture.stride());
                    continue;
                }
                for (int x = 0; x < w; ++x)
                    std::memcpy(out + std::size_t(x) * 4,
                                in + std::size_t(sourceIndex(x, w, c.part.width())) * 4, 4);
            }
        }
    };
    if (!cuts.empty()) {
        if (png.interlaced()) {
            auto desktop = png.whole();
            if (!desktop) return std::unexpected(readFailure(desktop.error().message));
            for (int y = 0; y < desktop->height; ++y) place(y, desktop->row(y));
        } else if (auto decoded = png.rows(place); !decoded) {
            return std::unexpected(readFailure(decoded.error().message));
        }
    }
    for (Cut& c : cuts) {
        c.screen->shot = std::move(c.picture);
        c.screen->shotTransform = transformNormal;
    }
    for (auto& screen : app.screens)
        if (screen->shot) return {};
    return fail("the picture the desktop gave did not line up with any screen");
}

Result<void> captureWithPortal(WlApp& app) {
    auto bus = sessionBus();
    if (!bus) return std::unexpected(bus.error());

    {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd().callMethod(*bus, portalName, portalPath, "org.freedesktop.DBus.Properties",
                                   "Get", &error.error, &reply, "ss",
                                   "org.freedesktop.portal.Screenshot", "version");
        MessageHandle keep(reply);
        if (r < 0)
            return fail(
                "this desktop has no screenshot service: install xdg-desktop-portal and the one "
                "for your desktop (xdg-desktop-portal-gnome, -kde or -wlr)");
    }
    {
        BusError error;
        int r = sd().callMethod(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "AddMatch", &error.error, nullptr, "s",
                                   responseRule);
        if (r < 0) return fail(error.message(r));
    }

    // Registered before the call, so that a Response arriving ahead of the
    // call's reply is still seen; dropped again on every way out.
    PortalAnswer answer;
    sd_bus_slot* filterSlot = nullptr;
    if (int r = sd().addFilter(*bus, &filterSlot, takeResponse, &answer); r < 0)
        return fail(std::strerror(-r));
    SlotHandle filter(filterSlot);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string token =
        "peekaroo" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    {
        sd_bus_message* call = nullptr;
        int r = sd().messageNewMethodCall(*bus, &call, portalName, portalPath,
                                               "org.freedesktop.portal.Screenshot", "Screenshot");
        MessageHandle request(call);
        if (r >= 0)
            r = sd().messageAppend(call, "sa{sv}", "", 3, "handle_token", "s", token.c_str(),
                                      "interactive", "b", 0, "modal", "b", 0);
        BusError error;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd().call(*bus, call, 0, &error.error, &reply);
        MessageHandle keep(reply);
        if (r < 0) return fail("the desktop's screenshot service refused: " + error.message(r));
        const char* signature = sd().messageGetSignature(reply, 1);
        const char* handle = nullptr;
        if (!signature || std::string_view(signature) != "o" ||
            sd().messageRead(reply, "o", &handle) < 0 || !handle)
            return fail("the desktop's screenshot service refused: the answer was not one object path");
        answer.handle = handle;
        const char* sender = sd().messageGetSender(reply);
        answer.sender = sender ? sender : "";
    }

    const auto deadline = std::chrono::steady_clock::now() + answerLimit;
    bool open = true;
    while (!answer.response) {
        int r = open ? sd().process(*bus, nullptr) : 0;
        if (r < 0) open = false;  // the bus went: only the limit ends the wait now
        if (r > 0) continue;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the desktop's screenshot service did not answer");
        if (open) {
            if (sd().wait(*bus, std::uint64_t(left.count())) < 0) open = false;
        } else {
            std::this_thread::sleep_for(left);
        }
    }

    std::uint32_t code = 0;
    std::string uri;
    readResponse(answer.response->get(), code, uri);
    if (code != 0)
        return fail(
            "the desktop did not allow the picture (you can allow Peekaroo in your desktop's "
            "privacy settings)");
    if (uri.empty()) return fail("the desktop allowed the picture but named no file");
    return sliceDesktop(app, uri);
}

}  // namespace peekaroo::wayland

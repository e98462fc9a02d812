// The true scale of an output whose logical size is not its mode over its
// integer scale, and the mapping of pointer positions to picture pixels.
#include "wayland/layout.hpp"

#include <algorithm>
#include <cmath>

#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {
namespace {

// The length in output pixels that a compositor gives `units` logical
// units at `scale`: wlroots multiplies in single precision and rounds
// halves away from zero.
int deviceLength(int units, double scale) {
    return int(std::lround(float(units) * float(scale)));
}

int axis(double u, double fraction, bool stretched, int surfaceUnits, int k, int pixels,
         int logical) {
    int x;
    if (fraction > 0)
        // A position sent to the nearest 1/256 unit may fall a hair short of
        // the pixel edge it was aimed at.
        x = int(std::floor(u * fraction + fraction / 256));
    else if (stretched && surfaceUnits > 0)
        x = int(std::floor(u * pixels / surfaceUnits));
    else
        x = int(std::floor(u)) * k;
    if (pixels <= 0) return x;
    // A compositor keeps the pointer inside the output's last logical unit,
    // never past it: there it stands for the far edge, so the last column
    // and row can be selected.
    if (logical > 0 && u >= logical - 1) x = pixels;
    return std::clamp(x, 0, pixels);
}

}  // namespace

double simplestScale(int pixelsWide, int pixelsHigh, int logicalWide, int logicalHigh) {
    if (pixelsWide <= 0 || pixelsHigh <= 0 || logicalWide <= 0 || logicalHigh <= 0) return 0;
    // The logical size is the pixel size over the scale, cut to a whole
    // number: pixels / (logical + 1) < scale <= pixels / logical on each axis.
    const double low = std::max(double(pixelsWide) / (logicalWide + 1),
                                double(pixelsHigh) / (logicalHigh + 1));
    const double high =
        std::min(double(pixelsWide) / logicalWide, double(pixelsHigh) / logicalHigh);
    // Scales are set by people (1.25, 1.5, 1.75, 4/3): the fraction with the
    // smallest denominator in that range, in steps no finer than the 1/120
    // of the fractional-scale protocol.
    for (int q = 1; q <= 120; ++q) {
        const double p = std::floor(low * q) + 1;
        if (p / q <= high) return p / q;
    }
    return 0;
}

std::optional<OverlayFit> fractionalFit(const WlScreen& screen, int pixelsWide, int pixelsHigh) {
    const int lw = screen.logicalWidth, lh = screen.logicalHeight;
    if (screen.scale < 2 || lw <= 0 || lh <= 0) return std::nullopt;
    if (std::int64_t(lw) * screen.scale == pixelsWide && std::int64_t(lh) * screen.scale == pixelsHigh)
        return std::nullopt;
    const double scale = simplestScale(pixelsWide, pixelsHigh, lw, lh);
    if (scale <= 0) return std::nullopt;
    OverlayFit fit;
    fit.scale = scale;
    // The logical size is cut short of the output: one more unit where that
    // leaves pixels uncovered, and a buffer exactly as many pixels as the
    // compositor makes of the surface, so one buffer pixel is one output
    // pixel; what lies past the output is never shown.
    fit.surfaceWidth = lw;
    fit.surfaceHeight = lh;
    while (deviceLength(fit.surfaceWidth, scale) < pixelsWide) ++fit.surfaceWidth;
    while (deviceLength(fit.surfaceHeight, scale) < pixelsHigh) ++fit.surfaceHeight;
    fit.bufferWidth = deviceLength(fit.surfaceWidth, scale);
    fit.bufferHeight = deviceLength(fit.surfaceHeight, scale);
    return fit;
}

Point toPicture(const WlScreen* screen, double u, double v) {
    if (!screen) return {int(std::trunc(u)), int(std::trunc(v))};
    const Rectangle seen = uprightBounds(*screen);
    const int w = seen.width(), h = seen.height();
    const int k = screen->scale >= 2 ? screen->scale : 1;
    // How far the pointer can go: the output's logical size, else the
    // surface's, else the picture over the integer scale.
    int lw = screen->logicalWidth, lh = screen->logicalHeight;
    if (lw <= 0 || lh <= 0) {
        lw = screen->surfaceWidth > 0 ? screen->surfaceWidth : w / k;
        lh = screen->surfaceHeight > 0 ? screen->surfaceHeight : h / k;
    }
    return {axis(u, screen->fraction, screen->stretched, screen->surfaceWidth, k, w, lw),
            axis(v, screen->fraction, screen->stretched, screen->surfaceHeight, k, h, lh)};
}

Point toPictureOf(const WlScreen* from, const WlScreen& to, double u, double v) {
    if (from && from != &to) {
        // Through the logical layout: xdg_output's positions, else
        // wl_output's (which wlroots leaves at 0, 0).
        const bool placed = from->logicalWidth > 0 && to.logicalWidth > 0;
        u += placed ? from->logicalX - to.logicalX : from->x - to.x;
        v += placed ? from->logicalY - to.logicalY : from->y - to.y;
    }
    return toPicture(&to, u, v);
}

Rectangle uprightBounds(const WlScreen& screen) {
    if (screen.frozen)
        return uprightBounds(screen.shotTransform, screen.frozen->width, screen.frozen->height);
    if (screen.shot)
        return uprightBounds(screen.shotTransform, screen.shot->width, screen.shot->height);
    return uprightBounds(screen.transform, screen.width, screen.height);
}

double unitScale(const WlScreen& screen) {
    if (screen.fraction > 0) return screen.fraction;
    const Rectangle seen = uprightBounds(screen);
    if (screen.stretched && screen.surfaceWidth > 0 && screen.surfaceHeight > 0)
        return std::min(double(seen.width()) / screen.surfaceWidth,
                        double(seen.height()) / screen.surfaceHeight);
    return screen.scale > 1 ? screen.scale : 1;
}

LayoutPoint layoutCentre(const WlScreen& screen, Rectangle selection) {
    const Rectangle seen = uprightBounds(screen);
    const double cx = (selection.x0 + selection.x1) / 2.0, cy = (selection.y0 + selection.y1) / 2.0;
    if (screen.logicalWidth > 0 && screen.logicalHeight > 0 && seen.width() > 0 &&
        seen.height() > 0)
        return {screen.logicalX + cx * screen.logicalWidth / seen.width(),
                screen.logicalY + cy * screen.logicalHeight / seen.height()};
    const double k = screen.scale >= 2 ? screen.scale : 1;
    return {screen.x + cx / k, screen.y + cy / k};
}

}  // namespace peekaroo::wayland

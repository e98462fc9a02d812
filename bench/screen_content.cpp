/*
 * Paints a fake desktop from back to front into one picture of four bytes per pixel: wallpaper,
 * three overlapping windows, a bottom bar, then optional noise. A single generator is passed by
 * reference through the steps, so the order and number of its draws fix the pixels; one draw more
 * or less changes what is painted after it. Glyph shapes are made once per screen and blended over
 * whatever already lies below, which is why panels must be filled before their text. The cache
 * keeps finished screens so that repeated requests skip this work.
 */
#include "screen_content.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace peekaroo_bench {

using peekaroo::Picture;
using peekaroo::Rectangle;

namespace {

// Xorshift generator. A state of zero would stay zero for good, so it has to start from something
// else.
struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Gives 0 to n - 1. n must be positive, since zero would divide by zero; callers with a
    // computed range guard it with max(1, ...) where it can shrink to nothing.
    int below(int n) { return int(next() % std::uint32_t(n)); }
};

struct Colour {
    int r, g, b;
};

// Does no bounds check, so x and y must lie inside the picture. Clamping matters for the
// wallpaper: its red can fall to 0 and grain of -6 would otherwise wrap to 250.
void put(Picture& p, int x, int y, Colour c) {
    std::uint8_t* px = p.row(y) + 4 * x;
    px[0] = std::uint8_t(std::clamp(c.r, 0, 255));
    px[1] = std::uint8_t(std::clamp(c.g, 0, 255));
    px[2] = std::uint8_t(std::clamp(c.b, 0, 255));
    px[3] = 255;
}

void fillRect(Picture& p, Rectangle r, Colour c) {
    // Clipping here lets callers pass rectangles that reach past the picture, which put itself
    // would not survive.
    r = r.intersect(p.rect());
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) put(p, x, y, c);
}

// Wallpaper: two slow colour waves with sensor-like grain, as a photo has.
void wallpaper(Picture& p, Random& rng) {
    const double fx = 6.2832 / p.width, fy = 6.2832 / p.height;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const double a = std::sin(x * fx * 1.3 + 0.7) * std::cos(y * fy * 0.9);
            const double b = std::sin((x + y) * fx * 2.1);
            const int grain = int(rng.next() % 13) - 6;
            put(p, x, y,
                {int(70 + 50 * a + 20 * b) + grain, int(100 + 40 * b) + grain,
                 int(140 + 60 * a) + grain});
        }
}

// A small font of made-up glyphs with soft (anti-aliased) edges.
struct Font {
    int width, height;
    std::vector<std::vector<std::uint8_t>> glyphs;  // coverage 0..255
};

Font makeFont(int scale, Random& rng) {
    // The extra column group of one scale is the gap between letters: at scale 1 a glyph cell is 6
    // x 9.
    Font f{5 * scale + scale, 9 * scale, {}};
    for (int g = 0; g < 80; ++g) {
        std::vector<std::uint8_t> cover(std::size_t(f.width * f.height), 0);
        const int strokes = 2 + rng.below(3);
        for (int s = 0; s < strokes; ++s) {
            const bool vertical = rng.below(2) == 0;
            const int pos = rng.below(vertical ? 5 * scale : 7 * scale) + scale;
            const int from = rng.below(4 * scale), len = 3 * scale + rng.below(5 * scale);
            // Horizontal strokes stop at 5 * scale and so leave the letter gap free, while
            // vertical ones may run the full height.
            for (int t = from; t < std::min(from + len, vertical ? f.height : 5 * scale); ++t)
                for (int k = 0; k < scale; ++k) {
                    const int x = vertical ? pos + k : t, y = vertical ? t : pos + k;
                    // Thick strokes can pass the cell edge: at scale 2 a vertical one at pos 11
                    // would also fill column 12 of a 12 wide cell.
                    if (x < f.width && y < f.height) cover[std::size_t(y * f.width + x)] = 255;
                }
        }
        // Soften: every empty pixel next to ink gets partial coverage.
        std::vector<std::uint8_t> soft = cover;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                // Reads cover but writes soft, so softened pixels don't count as ink for their
                // neighbours. One inked neighbour gives 60, four give 240, still below full ink.
                if (cover[std::size_t(y * f.width + x)]) continue;
                int n = 0;
                if (x > 0 && cover[std::size_t(y * f.width + x - 1)]) ++n;
                if (x + 1 < f.width && cover[std::size_t(y * f.width + x + 1)]) ++n;
                if (y > 0 && cover[std::size_t((y - 1) * f.width + x)]) ++n;
                if (y + 1 < f.height && cover[std::size_t((y + 1) * f.width + x)]) ++n;
                soft[std::size_t(y * f.width + x)] = std::uint8_t(std::min(255, n * 60));
            }
        f.glyphs.push_back(std::move(soft));
    }
    return f;
}

void drawGlyph(Picture& p, const Font& f, int g, int x0, int y0, Colour ink) {
    const auto& cover = f.glyphs[std::size_t(g)];
    for (int y = 0; y < f.height; ++y) {
        if (y0 + y < 0 || y0 + y >= p.height) continue;
        for (int x = 0; x < f.width; ++x) {
            const int a = cover[std::size_t(y * f.width + x)];
            if (!a || x0 + x < 0 || x0 + x >= p.width) continue;
            std::uint8_t* px = p.row(y0 + y) + 4 * (x0 + x);
            // Mixes ink and background by coverage: ink 30 over 250 at coverage 60 gives (1800 +
            // 48750) / 255 = 198. The alpha byte is left as it was.
            px[0] = std::uint8_t((ink.r * a + px[0] * (255 - a)) / 255);
            px[1] = std::uint8_t((ink.g * a + px[1] * (255 - a)) / 255);
            px[2] = std::uint8_t((ink.b * a + px[2] * (255 - a)) / 255);
        }
    }
}

// Lines of words inside `area`, ragged on the right like prose or code.
void text(Picture& p, Rectangle area, const Font& f, Colour ink, Random& rng) {
    const int lineHeight = f.height * 5 / 3;
    // Only lines that fit whole are drawn. Title and task bar areas are just high enough for one.
    for (int y = area.y0; y + f.height <= area.y1; y += lineHeight) {
        if (rng.below(9) == 0) continue;  // blank line
        int x = area.x0 + f.width * 4 * rng.below(3);
        // Ends each line up to a third of the width early; max keeps the range valid for very
        // narrow areas.
        const int end = area.x1 - rng.below(std::max(1, area.width() / 3));
        while (x + f.width <= end) {
            const int word = 1 + rng.below(9);
            for (int k = 0; k < word && x + f.width <= end; ++k, x += f.width)
                drawGlyph(p, f, rng.below(int(f.glyphs.size())), x, y, ink);
            x += f.width;
        }
    }
}

void window(Picture& p, Rectangle r, int scale, const Font& f, Random& rng) {
    const bool dark = rng.below(3) == 0;
    const Colour panel = dark ? Colour{40, 42, 48} : Colour{250, 250, 250};
    const Colour side = dark ? Colour{32, 34, 38} : Colour{236, 238, 242};
    const Colour ink = dark ? Colour{220, 220, 210} : Colour{30, 30, 35};
    const int bar = 14 * scale;
    // Title bar: a vertical gradient, then the window's flat body.
    for (int y = r.y0; y < std::min(r.y0 + bar, r.y1); ++y) {
        // Multiplying before dividing keeps the integer gradient smooth: with a bar of 14 rows a
        // light title runs from 200 down to 145, a dark one from 80 to 25.
        const int shade = 200 - 60 * (y - r.y0) / bar - (dark ? 120 : 0);
        fillRect(p, {r.x0, y, r.x1, y + 1}, {shade, shade, shade + 8});
    }
    fillRect(p, {r.x0, r.y0 + bar, r.x1, r.y1}, panel);
    text(p, {r.x0 + 40 * scale, r.y0 + 3 * scale, r.x1 - 40 * scale, r.y0 + bar}, f,
         {240, 240, 240}, rng);
    // A side bar with a few entries, and the main text.
    const int sideWidth = r.width() / 5;
    fillRect(p, {r.x0, r.y0 + bar, r.x0 + sideWidth, r.y1}, side);
    text(p, {r.x0 + 6 * scale, r.y0 + bar + 8 * scale, r.x0 + sideWidth - 6 * scale, r.y1}, f, ink,
         rng);
    text(p,
         {r.x0 + sideWidth + 10 * scale, r.y0 + bar + 8 * scale, r.x1 - 10 * scale,
          r.y1 - 8 * scale},
         f, ink, rng);
}

}  // namespace

// The width must be at least 20, because the window offsets draw from width / 10 and width / 20,
// and neither range may be zero.
Picture screenContent(int width, int height, std::uint32_t seed, int grain) {
    Picture p = Picture::make(width, height);
    Random rng{seed * 2654435761u + 12345};
    // Whole steps only: heights of 1080 and 1440 give 1, 2160 gives 2.
    const int scale = std::max(1, height / 1080);
    wallpaper(p, rng);
    const Font f = makeFont(scale, rng);
    // Two side windows under one large one, as at work: the wallpaper shows
    // only round the edges.
    const int panelHeight = 28 * scale;
    for (int k = 0; k < 3; ++k) {
        // The last window is painted on top and is the largest, 62 to 71 percent of the width
        // against 35 to 49 for the side ones.
        const int w = width * (k == 2 ? 62 + rng.below(10) : 35 + rng.below(15)) / 100;
        const int h = height * (k == 2 ? 75 + rng.below(10) : 50 + rng.below(25)) / 100;
        const int x = k == 0   ? rng.below(width / 10)
                      : k == 1 ? width - w - rng.below(width / 10)
                               : (width - w) / 2 + rng.below(width / 20);
        const int y = rng.below(std::max(1, height - panelHeight - h));
        window(p, {x, y, x + w, std::min(y + h, height - panelHeight)}, scale, f, rng);
    }
    fillRect(p, {0, height - panelHeight, width, height}, {30, 30, 34});
    text(p, {width - 120 * scale, height - panelHeight + 8 * scale, width, height}, f,
         {230, 230, 230}, rng);
    // Noise comes last, so the same seed keeps its layout and glyphs whatever the grain. A grain
    // of 3 shifts each colour byte by -3 to 3; alpha is skipped to stay opaque.
    if (grain > 0)
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = p.row(y);
            for (int i = 0; i < 4 * width; ++i) {
                if (i % 4 == 3) continue;
                const int shift = rng.below(2 * grain + 1) - grain;
                row[i] = std::uint8_t(std::clamp(row[i] + shift, 0, 255));
            }
        }
    return p;
}

// The returned reference stays valid when later screens are added, as std::map doesn't move its
// elements and nothing here erases them.
const Picture& cachedScreen(int width, int height, std::uint32_t seed, int grain) {
    static std::map<std::tuple<int, int, std::uint32_t, int>, Picture> screens;
    auto key = std::make_tuple(width, height, seed, grain);
    auto it = screens.find(key);
    if (it == screens.end())
        it = screens.emplace(key, screenContent(width, height, seed, grain)).first;
    return it->second;
}

// A selection larger than the screen gets a negative corner and is then cut back to the screen.
Rectangle centredSelection(const Picture& screen, int width, int height) {
    const int x = (screen.width - width) / 2, y = (screen.height - height) / 2;
    return Rectangle{x, y, x + width, y + height}.intersect(screen.rect());
}

// Only builds the name and creates no file. An empty TMPDIR counts as unset, and the process id
// keeps parallel runs apart.
std::string scratchPath(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "";
    if (folder.empty()) folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return folder + "/peekaroo-bench-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace peekaroo_bench

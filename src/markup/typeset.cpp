#include "markup/typeset.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/helper.hpp"
#include "core/report.hpp"
#include "markup/fonts.hpp"

namespace peekaroo::markup {

using namespace fontsProtocol;

namespace {

using namespace std::chrono_literals;

// Finding the font may build fontconfig's cache on a first run; shaping a
// line is a matter of microseconds, so a child silent for long has hung.
constexpr auto openLimit = 30s;
constexpr auto shapeLimit = 5s;

struct GlyphImage {
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<std::uint8_t> coverage;
};

// The one child that all typesetters of the moment share: started by the
// first, ended with the last. Once it fails (it crashed, hung or said
// nonsense) it is ended at once, and the typesetters still open go on
// without text until the last of them ends.
struct SharedChild {
    std::mutex mutex;
    std::optional<HelperChild> child;
    int users = 0;
    bool failed = false;

    void fault(const Error& why) {
        if (!failed) report("notes are drawn without text from now on: " + why.message);
        failed = true;
        child.reset();
    }
    // One request and its answer, or none once the child has failed.
    std::optional<std::string> ask(std::string_view request, std::chrono::milliseconds limit) {
        if (failed || !child) return std::nullopt;
        if (auto sent = child->send(request); !sent) {
            fault(sent.error());
            return std::nullopt;
        }
        auto answer = child->receive(limit);
        if (!answer) {
            fault(answer.error());
            return std::nullopt;
        }
        return std::move(*answer);
    }
};

SharedChild& shared() {
    static SharedChild one;
    return one;
}

// Under the lock: the child running, started for the first user.
Result<void> acquire(SharedChild& s) {
    if (s.users > 0) {
        if (s.failed) return fail("the typesetting helper failed");
        ++s.users;
        return {};
    }
    auto started = HelperChild::start(typesetterRole);
    if (!started) return std::unexpected(started.error());
    auto hello = started->receive(openLimit);
    if (!hello) return std::unexpected(withCause("the typesetting helper did not start", hello.error()));
    FrameReader in(*hello);
    bool ok = in.u32() != 0;
    std::string why(in.text());
    if (!in.ok()) return fail("the typesetting helper did not start");
    if (!ok) return fail(why);
    s.child = std::move(*started);
    s.failed = false;
    s.users = 1;
    return {};
}

void release(SharedChild& s) {
    if (s.users > 0 && --s.users == 0) {
        s.child.reset();
        s.failed = false;
    }
}

}  // namespace

struct Typesetter::Impl {
    std::uint32_t id = 0;
    bool acquired = false;
    std::unordered_map<unsigned int, GlyphImage> glyphs;

    ~Impl() {
        if (!acquired) return;
        std::lock_guard lock(shared().mutex);
        release(shared());
    }
};

Result<std::unique_ptr<Typesetter>> Typesetter::open(int pixelSize) {
    // Made first, so that it gives the child back on every way out, after
    // the lock is let go.
    auto state = std::make_unique<Impl>();
    int ascent = 0, descent = 0;
    {
        SharedChild& s = shared();
        std::lock_guard lock(s.mutex);
        if (auto acquired = acquire(s); !acquired) return std::unexpected(acquired.error());
        state->acquired = true;
        FrameWriter request;
        request.u32(openRequest).i32(pixelSize);
        auto answer = s.ask(request.bytes(), openLimit);
        if (!answer) return fail("the typesetting helper failed");
        FrameReader in(*answer);
        if (in.u32() == 0) {
            std::string why(in.text());
            return fail(why.empty() ? "the typesetting helper failed" : why);
        }
        state->id = in.u32();
        ascent = in.i32();
        descent = in.i32();
        if (!in.ok()) return fail("the typesetting helper failed");
    }
    auto made = std::unique_ptr<Typesetter>(new Typesetter(std::move(state)));
    made->ascent_ = ascent;
    made->descent_ = descent;
    return made;
}

Typesetter::Typesetter(std::unique_ptr<Impl> state) : impl_(std::move(state)) {}
Typesetter::~Typesetter() = default;

ShapedLine Typesetter::shape(std::string_view utf8) {
    ShapedLine line;
    line.bytes = utf8.size();
    if (utf8.empty()) return line;
    FrameWriter request;
    request.u32(shapeRequest).u32(impl_->id).text(utf8);
    SharedChild& s = shared();
    std::lock_guard lock(s.mutex);
    auto answer = s.ask(request.bytes(), shapeLimit);
    if (!answer) return line;
    FrameReader in(*answer);
    line.rightToLeft = in.u32() != 0;
    line.width = in.i32();
    std::uint32_t count = in.u32();
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        ShapedGlyph g;
        g.index = in.u32();
        g.cluster = in.u32();
        g.x = in.i32();
        g.y = in.i32();
        g.advance = in.i32();
        g.rightToLeft = in.u32() != 0;
        line.glyphs.push_back(g);
    }
    std::uint32_t images = in.u32();
    for (std::uint32_t i = 0; i < images && in.ok(); ++i) {
        unsigned int index = in.u32();
        GlyphImage g;
        g.left = in.i32();
        g.top = in.i32();
        g.width = std::max(in.i32(), 0);
        g.rows = std::max(in.i32(), 0);
        std::string_view coverage = in.raw(std::size_t(g.width) * std::size_t(g.rows));
        g.coverage.assign(coverage.begin(), coverage.end());
        if (g.coverage.size() != std::size_t(g.width) * std::size_t(g.rows)) g.width = g.rows = 0;
        impl_->glyphs[index] = std::move(g);
    }
    if (!in.ok()) {
        s.fault(Error{"it sent a broken answer"});
        ShapedLine none;
        none.bytes = utf8.size();
        return none;
    }
    return line;
}

namespace {

// The glyphs of one cluster: their left and right ends (26.6) and the way
// they read.
struct ClusterSpan {
    int left = 0, right = 0;
    bool rightToLeft = false;
};

ClusterSpan spanOf(const ShapedLine& line, std::uint32_t cluster) {
    ClusterSpan span{line.width * 64, 0, false};
    int pen = 0;
    for (const ShapedGlyph& g : line.glyphs) {
        if (g.cluster == cluster) {
            span.left = std::min(span.left, pen);
            span.right = std::max(span.right, pen + g.advance);
            span.rightToLeft = g.rightToLeft;
        }
        pen += g.advance;
    }
    return span;
}

}  // namespace

int Typesetter::cursorX(const ShapedLine& line, std::size_t offset) {
    // Where a letter in the line's own direction would be typed: after the
    // character before the cursor when that one reads the line's way (or
    // the line starts there), else before the character after it; past the
    // end of the text, the line's end. Within text of one direction both
    // are the same place.
    std::optional<std::uint32_t> before, after;
    for (const ShapedGlyph& g : line.glyphs) {
        if (g.cluster < offset && (!before || g.cluster > *before)) before = g.cluster;
        if (g.cluster >= offset && (!after || g.cluster < *after)) after = g.cluster;
    }
    if (!before) return line.rightToLeft ? line.width : 0;
    ClusterSpan previous = spanOf(line, *before);
    if (previous.rightToLeft == line.rightToLeft)
        return ((previous.rightToLeft ? previous.left : previous.right) + 32) >> 6;
    if (!after) return line.rightToLeft ? 0 : line.width;
    ClusterSpan next = spanOf(line, *after);
    return ((next.rightToLeft ? next.right : next.left) + 32) >> 6;
}

void Typesetter::draw(Picture& target, const ShapedLine& line, int x, int baseline, Colour ink,
                      Rectangle clip) {
    clip = clip.intersect(target.rect());
    if (clip.empty()) return;
    for (const ShapedGlyph& g : line.glyphs) {
        auto found = impl_->glyphs.find(g.index);
        if (found == impl_->glyphs.end()) continue;
        const GlyphImage& image = found->second;
        int gx = x + ((g.x + 32) >> 6) + image.left;
        int gy = baseline - ((g.y + 32) >> 6) - image.top;
        for (int r = 0; r < image.rows; ++r) {
            int py = gy + r;
            if (py < clip.y0 || py >= clip.y1) continue;
            std::uint8_t* row = target.row(py);
            for (int c = 0; c < image.width; ++c) {
                int px = gx + c;
                if (px < clip.x0 || px >= clip.x1) continue;
                unsigned a =
                    image.coverage[std::size_t(r) * std::size_t(image.width) + std::size_t(c)];
                if (a == 0) continue;
                std::uint8_t* p = row + std::size_t(px) * 4;
                p[0] = std::uint8_t((ink.r * a + p[0] * (255 - a) + 127) / 255);
                p[1] = std::uint8_t((ink.g * a + p[1] * (255 - a) + 127) / 255);
                p[2] = std::uint8_t((ink.b * a + p[2] * (255 - a) + 127) / 255);
            }
        }
    }
}

bool textLibrariesLoaded() {
    SharedChild& s = shared();
    std::lock_guard lock(s.mutex);
    return s.child.has_value();
}

}  // namespace peekaroo::markup

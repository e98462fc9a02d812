#include "x11/geometry.hpp"

#include <vector>

namespace peekaroo::x11 {

Rectangle dragRect(point start, point current) {
    return Rectangle::canonical(start.x, start.y, current.x, current.y);
}

paintPlan planPaint(point start, point current, Rectangle bounds) {
    paintPlan plan;
    plan.bright = dragRect(start, current).intersect(bounds);
    // An empty selection (a purely horizontal or vertical first motion) would
    // put a stray square in the screen's corner; draw no outline instead.
    if (!plan.bright.empty()) {
        const Rectangle& r = plan.bright;
        plan.outline = outlineBox{r.x0 - 2, r.y0 - 2, r.width() + 3, r.height() + 3};
    }
    return plan;
}

bool bigEnough(Rectangle drag) {
    return drag.width() >= minimumDrag && drag.height() >= minimumDrag;
}

point centre(Rectangle drag) {
    return {(drag.x0 + drag.x1) / 2, (drag.y0 + drag.y1) / 2};
}

std::optional<cutPlan> planCut(Rectangle drag, Rectangle monitor, Rectangle bounds) {
    if (!bigEnough(drag)) return std::nullopt;
    cutPlan plan;
    plan.cut = monitor.intersect(bounds);
    Rectangle moved{drag.x0 - plan.cut.x0, drag.y0 - plan.cut.y0, drag.x1 - plan.cut.x0,
                    drag.y1 - plan.cut.y0};
    plan.selection = moved.intersect({0, 0, plan.cut.width(), plan.cut.height()});
    // The centre lies inside the monitor and the picture, so this only
    // happens for a monitor reported outside the screen's setup size.
    if (plan.cut.empty() || plan.selection.empty()) return std::nullopt;
    return plan;
}

Rectangle monitorContaining(std::span<const monitorArea> monitors, point p, Rectangle screen) {
    for (const monitorArea& m : monitors) {
        Rectangle r{m.x, m.y, m.x + m.width, m.y + m.height};
        if (r.contains(p.x, p.y)) return r;
    }
    return screen;
}

std::string wmClassName(std::string_view value) {
    if (value.empty()) return {};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t nul = value.find('\0', start);
        if (nul == std::string_view::npos) {
            pieces.push_back(value.substr(start));
            break;
        }
        pieces.push_back(value.substr(start, nul - start));
        start = nul + 1;
    }
    if (pieces.back().empty() && pieces.size() >= 2) return std::string(pieces[pieces.size() - 2]);
    return std::string(pieces.back());
}

std::string singleLine(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

}  // namespace peekaroo::x11

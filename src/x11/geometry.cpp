#include "x11/geometry.hpp"

#include <vector>

namespace peekaroo::x11 {

Rectangle dragRect(Point start, Point current) {
    return Rectangle::canonical(start.x, start.y, current.x, current.y);
}

PaintPlan planPaint(Point start, Point current, Rectangle bounds) {
    PaintPlan plan;
    plan.bright = dragRect(start, current).intersect(bounds);
    plan.outline = outlineAround(plan.bright);
    return plan;
}

std::optional<OutlineBox> outlineAround(Rectangle r) {
    // An empty selection (a purely horizontal or vertical first motion) would
    // put a stray square in the screen's corner; no outline instead.
    if (r.empty()) return std::nullopt;
    return OutlineBox{r.x0 - 2, r.y0 - 2, r.width() + 3, r.height() + 3};
}

bool bigEnough(Rectangle drag) {
    return drag.width() >= minimumDrag && drag.height() >= minimumDrag;
}

Point centre(Rectangle drag) {
    return {(drag.x0 + drag.x1) / 2, (drag.y0 + drag.y1) / 2};
}

std::optional<CutPlan> planCut(Rectangle drag, Rectangle monitor, Rectangle bounds) {
    if (!bigEnough(drag)) return std::nullopt;
    CutPlan plan;
    plan.cut = monitor.intersect(bounds);
    Rectangle moved{drag.x0 - plan.cut.x0, drag.y0 - plan.cut.y0, drag.x1 - plan.cut.x0,
                    drag.y1 - plan.cut.y0};
    plan.selection = moved.intersect({0, 0, plan.cut.width(), plan.cut.height()});
    // The centre lies inside the monitor and the picture, so this only
    // happens for a monitor reported outside the screen's setup size.
    if (plan.cut.empty() || plan.selection.empty()) return std::nullopt;
    return plan;
}

Rectangle monitorContaining(std::span<const MonitorArea> monitors, Point p, Rectangle screen) {
    for (const MonitorArea& m : monitors) {
        Rectangle r{m.x, m.y, m.x + m.width, m.y + m.height};
        if (r.contains(p.x, p.y)) return r;
    }
    return screen;
}

}  // namespace peekaroo::x11

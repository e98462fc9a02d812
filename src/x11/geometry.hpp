// The arithmetic of a drag: what a repaint shows and how a finished drag is
// cut to one monitor. No X connection.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/picture.hpp"
#include "markup/decor.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// The dragged rectangle, maximum edges outside.
Rectangle dragRect(Point start, Point current);

struct OutlineBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const OutlineBox&) const = default;
};

// One repaint during a drag: the undimmed part of the picture and the
// 3-pixel outline lying just outside it (none while the selection is empty).
struct PaintPlan {
    Rectangle bright;
    std::optional<OutlineBox> outline;
};

PaintPlan planPaint(Point start, Point current, Rectangle bounds);

// The outline's box round a selection: with the line width 3 the box's path
// runs 2 pixels outside the selection and its band covers the 3 pixels just
// outside it. None round an empty selection.
std::optional<OutlineBox> outlineAround(Rectangle selection);

using markup::changedAreas;
using markup::subtract;

// A finished drag: the part of the frozen picture to keep (one monitor's
// area) and the selection moved into that part's coordinates.
struct CutPlan {
    Rectangle cut;        // in root coordinates
    Rectangle selection;  // in the cut's coordinates
};

// Drags under 4 pixels in either direction give nothing.
inline constexpr int minimumDrag = 4;
bool bigEnough(Rectangle drag);

// The point the window and monitor lookups use.
Point centre(Rectangle drag);

// `monitor` is the monitor under the drag's centre (or the whole screen).
// Nothing when the drag is too small or the result would be empty.
std::optional<CutPlan> planCut(Rectangle drag, Rectangle monitor, Rectangle bounds);

// A monitor as RandR reports it.
struct MonitorArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The first monitor containing the point, or `screen` when none does.
Rectangle monitorContaining(std::span<const MonitorArea> monitors, Point p, Rectangle screen);

}  // namespace peekaroo::x11

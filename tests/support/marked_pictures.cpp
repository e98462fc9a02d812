/*
 * Works out what a marked-up picture should look like and compares it with the one seen.
 * markedMismatches takes each wanted pixel from the frozen screen, reddens or dims it by its
 * place, and leaves the badges, placed by badgeBox, to a looser check by colour share. `area` and
 * all boxes are in screen coordinates, while the seen picture starts at 0,0, so `area`'s corner is
 * subtracted on each look-up. Boxes leave out their right and bottom edges throughout.
 */
#include "marked_pictures.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace testing_support {

Box Box::cut(int w, int h) const {
    return {std::max(x0, 0), std::max(y0, 0), std::min(x1, w), std::min(y1, h)};
}

int scaledLength(int pixels, double scale) {
    return int(std::lround(pixels * scale));
}

// For example, spot {100, 100, 200, 150}, number 1, frame 2 and scale 1 in roomy bounds: the badge
// is 20 by 20, the outline reaches {98, 98, 202, 152}, and the first place tried gives {98, 78,
// 118, 98}, which just touches the outline and is taken.
Box badgeBox(Box spot, int number, int frame, Box bounds, double scale) {
    const int width = scaledLength(12 + 8 * int(std::to_string(number).size()), scale);
    const int height = scaledLength(20, scale);
    const Box framed = spot.grow(frame);
    auto slid = [&](Box b) {
        // The inner max keeps the upper limit from falling below the lower one when the bounds are
        // smaller than the badge; std::clamp is undefined for such limits.
        int x = std::clamp(b.x0, bounds.x0, std::max(bounds.x0, bounds.x1 - width));
        int y = std::clamp(b.y0, bounds.y0, std::max(bounds.y0, bounds.y1 - height));
        return Box{x, y, x + width, y + height};
    };
    // Sliding can push a badge back over the outline, so a place is judged after the slide. Shared
    // edges count as apart.
    auto clear = [&](Box b) {
        bool inside =
            b.x0 >= bounds.x0 && b.y0 >= bounds.y0 && b.x1 <= bounds.x1 && b.y1 <= bounds.y1;
        bool apart =
            b.x1 <= framed.x0 || b.x0 >= framed.x1 || b.y1 <= framed.y0 || b.y0 >= framed.y1;
        return inside && apart;
    };
    // Only the top-left corner of each candidate matters; slid() works out the other one.
    for (Box b : {Box{framed.x0, framed.y0 - height, 0, 0}, Box{framed.x0 - width, framed.y0, 0, 0},
                  Box{framed.x0, framed.y1, 0, 0}, Box{framed.x1, framed.y0, 0, 0}})
        if (clear(slid(b))) return slid(b);
    return slid(spot);
}

Box closeUpArea(Box focus, int w, int h) {
    // A focus 400 wide and 100 high gets a margin of 60; one 200 wide would get 30 and is raised
    // to 40.
    int margin = std::max(std::max(focus.width(), focus.height()) * 15 / 100, 40);
    return focus.grow(margin).cut(w, h);
}

namespace {

bool inAny(const std::vector<Box>& boxes, int x, int y) {
    return std::ranges::any_of(boxes, [&](Box b) { return b.contains(x, y); });
}

std::vector<Box> badgesOf(const MarkedScene& scene, Box area) {
    std::vector<Box> badges;
    // Needs a number for each spot: at() throws when `numbers` is the shorter list.
    for (std::size_t i = 0; i < scene.spots.size(); ++i)
        badges.push_back(
            badgeBox(scene.spots[i], scene.numbers.at(i), scene.frame, area, scene.scale));
    return badges;
}

}  // namespace

std::vector<std::string> markedMismatches(const SeenPicture& seen, const PixelAt& screen, Box area,
                                          const MarkedScene& scene, std::size_t most) {
    std::vector<std::string> wrong;
    auto say = [&](const std::string& what) {
        if (wrong.size() < most) wrong.push_back(seen.name + ": " + what);
    };
    // With another size the look-ups below could fall outside the picture, so nothing more is
    // compared.
    if (seen.width != area.width() || seen.height != area.height()) {
        say(std::to_string(seen.width) + "x" + std::to_string(seen.height) + ", expected " +
            std::to_string(area.width()) + "x" + std::to_string(area.height()));
        return wrong;
    }
    const std::vector<Box> badges = badgesOf(scene, area);
    int count = 0;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x) {
            if (inAny(badges, x, y) || inAny(scene.skipped, x, y)) continue;
            if (!scene.only.empty() && !inAny(scene.only, x, y)) continue;
            Colour want = screen(x, y);
            bool inSpot = inAny(scene.spots, x, y);
            // Being in a spot wins over being in an outline, so where spots lie close together
            // one's outline does not cover the other.
            bool inFrame = !inSpot && std::ranges::any_of(scene.spots, [&](Box r) {
                return r.grow(scene.frame).contains(x, y);
            });
            if (inFrame)
                want = markRed;
            else if (!inSpot)
                for (int& c : want) c = c * scene.keep / 100;
            Colour got = seen.at(x - area.x0, y - area.y0);
            if (got == want) continue;
            // Counting goes on after the fifth, so the total below covers every wrong pixel.
            if (++count <= 5)
                say("at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                    testing::PrintToString(got) + ", expected " + testing::PrintToString(want));
        }
    if (count > 0) say(std::to_string(count) + " pixels wrong");
    for (Box b : badges) {
        int reds = 0, whites = 0, all = 0;
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x, ++all) {
                Colour c = seen.at(x - area.x0, y - area.y0);
                reds += c == markRed;
                whites += c == markWhite;
            }
        const std::string where = " at " + std::to_string(b.x0) + "," + std::to_string(b.y0);
        // Exactly half red is not enough: 200 of 400 pixels still fails.
        if (reds * 2 <= all) say("the badge" + where + " is not mostly red");
        if (whites == 0) say("no number in the badge" + where);
    }
    return wrong;
}

// A flood fill from `seed` over pixels joined by a side, not a corner; the box grows with each
// pixel taken.
Box colourArea(const PixelAt& at, int w, int h, std::pair<int, int> seed, Colour colour,
               int ring) {
    if (seed.first < 0 || seed.second < 0 || seed.first >= w || seed.second >= h ||
        at(seed.first, seed.second) != colour)
        return {};
    std::vector<bool> reached(std::size_t(w) * std::size_t(h));
    std::vector<std::pair<int, int>> todo{seed};
    Box box{seed.first, seed.second, seed.first + 1, seed.second + 1};
    reached[std::size_t(seed.second) * std::size_t(w) + std::size_t(seed.first)] = true;
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
               std::max(box.y1, y + 1)};
        for (auto [nx, ny] : {std::pair{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}}) {
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            std::size_t i = std::size_t(ny) * std::size_t(w) + std::size_t(nx);
            if (reached[i] || at(nx, ny) != colour) continue;
            // Marked when queued, not when taken out, so no pixel is queued twice.
            reached[i] = true;
            todo.emplace_back(nx, ny);
        }
    }
    // Not cut to the picture: the ring may reach past its edges.
    return box.grow(ring);
}

void expectMarked(const SeenPicture& seen, const PixelAt& screen, Box area,
                  const MarkedScene& scene) {
    for (const std::string& wrong : markedMismatches(seen, screen, area, scene))
        ADD_FAILURE() << wrong;
}

}  // namespace testing_support

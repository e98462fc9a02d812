// The Wayland mode on nested sway driven like a quick hand: a virtual pointer
// and keyboard on sway's own seat, whose press, motions and release reach the
// program in one batch, and which can cross from one output to another in the
// middle of a drag.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sway_desktop.hpp"

namespace sway_testing {
namespace {

TEST(WaylandHand, DragsAndCancelsWithAPointerAndKeyboardOfItsOwn) {
    SwayDesktop desktop;
    const Picture output = desktop.grim("X11-1");
    {
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        peekaroo.handDrag(300, 200, 700, 500);
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        EXPECT_EQ(lineStarting(shots[0], regionPrefix), regionLine(300, 200, 400, 300, 1920, 1080));
        expectPictures(shots[0], output, {300, 200, 700, 500});
    }
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    desktop.input({SwayDesktop::moveTo(400, 400), "key 1"});
    EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
    EXPECT_TRUE(peekaroo.shots().empty());
    EXPECT_TRUE(peekaroo.standIns().calls().empty()) << peekaroo.diagnostics();
}

}  // namespace
}  // namespace sway_testing

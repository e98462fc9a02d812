// Every test program's main: a program under test may start the helper
// children of core/helper.hpp, which are this very executable with a role.
#include <gtest/gtest.h>

#include "entry/roles.hpp"

int main(int argc, char** argv) {
    peekaroo::serveHelperRole(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

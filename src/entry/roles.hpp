// The program's own children: the executable started with a role as its
// argv[0] (core/helper.hpp) is that role for its whole life.
#pragma once

namespace peekaroo {

// Serves the role argv[0] names and ends the process there, never running
// what a normal start would (no settings, no display, no static
// destructors); returns at once when argv[0] names no role. Every main of
// a binary that can start a child calls it first.
void serveHelperRole(int argc, char** argv);

}  // namespace peekaroo

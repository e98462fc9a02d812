// What a typesetter asks the typesetting child (fonts.cpp), and the form of
// its answers, written with FrameWriter.
#pragma once

#include <cstdint>
#include <string_view>

namespace peekaroo::markup::fontsProtocol {

// The child's first frame: u32 ok, text why not.
//
// open: i32 pixel size. Answer: u32 ok, then i32 id, i32 ascent, i32
// descent, or text why not.
inline constexpr std::uint32_t openRequest = 1;
// shape: u32 id, text utf8. Answer: u32 right to left, i32 width in
// pixels, u32 glyph count and for each glyph, left to right, u32 index, u32
// cluster, i32 x, i32 y, i32 advance (26.6), u32 right to left (its
// stretch's direction); then u32 image count and for each glyph that the
// size has not sent before u32 index, i32 left, i32 top, i32 width, i32 rows
// and width x rows bytes of coverage.
inline constexpr std::uint32_t shapeRequest = 2;

}  // namespace peekaroo::markup::fontsProtocol

namespace peekaroo::markup {

// The typesetting child's whole life, on the socket `fd` from the program:
// opens the font libraries, says whether it is ready, and answers open and
// shape requests until the program goes. Returns the child's exit status.
int serveTypesetting(int fd);

}  // namespace peekaroo::markup

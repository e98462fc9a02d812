// What a typesetter asks the typesetting child (fonts.cpp), and the form of
// its answers, written with frameWriter.
#pragma once

#include <cstdint>
#include <string_view>

namespace peekaroo::markup::fontsProtocol {

// The child's role. Defined beside the child's entry (a constructor nothing
// calls by name), so that every binary that starts the child links it too.
std::string_view fontsRole();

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

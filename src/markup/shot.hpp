// What a marked-up shot holds: full.png with every spot, a close-up of each
// (crop-1.png, crop-2.png, ...), crop.png round all of them, and shot.md
// with a section for each spot and its note. The store writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/picture.hpp"
#include "markup/typeset.hpp"
#include "store/writer.hpp"

namespace peekaroo::markup {

// One spot as it is written, in the picture's coordinates.
struct MarkedSpot {
    Rectangle selection;
    std::string note;
    std::string appName;
    std::string windowTitle;
};

struct MarkedPicture {
    Picture picture;
    std::vector<Rectangle> regions;  // each spot in the picture's pixels
};

// The whole screen, shrunk like full.png, dimmed outside every spot, each
// outlined and numbered. `numbers` may be null: the badges are then blank.
MarkedPicture fullMarked(const Picture& picture, const std::vector<Rectangle>& spots,
                         Typesetter* numbers);

// The close-up of `focus` with the margin of crop.png, the spots `marked`
// (indices into `spots`) outlined and numbered.
MarkedPicture closeUp(const Picture& picture, Rectangle focus, const std::vector<Rectangle>& spots,
                      const std::vector<std::size_t>& marked, Typesetter* numbers);

// The note as quoted lines: nothing in it can read as a heading or a line
// of the list above it.
std::string quotedNote(std::string_view note);

// The content of a marked-up shot, for the store's writer; each spot's text
// is read from its own pixels. `note` is the front end's closing line of the
// usual part (the Wayland sentence), possibly empty. `picture` and
// `numbers` are used while the shot is written.
ShotContent markedShot(const Picture& picture, const std::vector<MarkedSpot>& spots,
                       WallTime shotTime, std::string_view note, Typesetter* numbers);

}  // namespace peekaroo::markup

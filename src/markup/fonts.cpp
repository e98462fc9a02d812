// The typesetting child: fontconfig, FreeType, HarfBuzz and FriBidi opened in
// a process of their own, answering the typesetters of the program
// (typeset.cpp).
#include <dlfcn.h>
#include <unistd.h>

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/helper.hpp"
#include "core/library.hpp"
#include "markup/fonts.hpp"

namespace peekaroo::markup {
namespace {

using namespace fontsProtocol;

// The calls made into the four libraries, found by name once they are open.
struct TextLibraries {
    // decltype takes just the signature from the library's header, so calls are type-checked while
    // the program needs no link to the library itself.
    decltype(&FcInitLoadConfigAndFonts) initLoadConfigAndFonts;
    decltype(&FcNameParse) nameParse;
    decltype(&FcConfigSubstitute) configSubstitute;
    decltype(&FcDefaultSubstitute) defaultSubstitute;
    decltype(&FcFontMatch) fontMatch;
    decltype(&FcPatternGetString) patternGetString;
    decltype(&FcPatternGetInteger) patternGetInteger;
    decltype(&FcPatternDestroy) patternDestroy;

    decltype(&FT_Init_FreeType) initFreeType;
    decltype(&FT_New_Face) newFace;
    decltype(&FT_Set_Pixel_Sizes) setPixelSizes;
    decltype(&FT_Load_Glyph) loadGlyph;

    decltype(&hb_ft_font_create_referenced) ftFontCreateReferenced;
    decltype(&hb_buffer_create) bufferCreate;
    decltype(&hb_buffer_destroy) bufferDestroy;
    decltype(&hb_buffer_clear_contents) bufferClearContents;
    decltype(&hb_buffer_add_utf8) bufferAddUtf8;
    decltype(&hb_buffer_set_direction) bufferSetDirection;
    decltype(&hb_buffer_guess_segment_properties) bufferGuessSegmentProperties;
    decltype(&hb_buffer_get_direction) bufferGetDirection;
    decltype(&hb_buffer_get_glyph_infos) bufferGetGlyphInfos;
    decltype(&hb_buffer_get_glyph_positions) bufferGetGlyphPositions;
    decltype(&hb_shape) shape;

    decltype(&fribidi_get_bidi_types) getBidiTypes;
    decltype(&fribidi_get_bracket_types) getBracketTypes;
    decltype(&fribidi_get_par_embedding_levels_ex) getParEmbeddingLevels;
    decltype(&fribidi_reorder_line) reorderLine;
};

// Opened once in the child, which ends without closing them.
Result<TextLibraries> openLibraries() {
    auto open = [](const char* name) -> Result<void*> {
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* why = ::dlerror();
        return fail(why ? why : std::string(name) + " could not be loaded");
    };
    auto fontconfig = open("libfontconfig.so.1");
    if (!fontconfig) return std::unexpected(fontconfig.error());
    auto freetype = open("libfreetype.so.6");
    if (!freetype) return std::unexpected(freetype.error());
    auto harfbuzz = open("libharfbuzz.so.0");
    if (!harfbuzz) return std::unexpected(harfbuzz.error());
    auto fribidi = open("libfribidi.so.0");
    if (!fribidi) return std::unexpected(fribidi.error());
    TextLibraries l{};
    void* fc = *fontconfig;
    void* ft = *freetype;
    void* hb = *harfbuzz;
    void* fb = *fribidi;
    bool all =
        findSymbol(fc, "FcInitLoadConfigAndFonts", l.initLoadConfigAndFonts) &&
        findSymbol(fc, "FcNameParse", l.nameParse) &&
        findSymbol(fc, "FcConfigSubstitute", l.configSubstitute) &&
        findSymbol(fc, "FcDefaultSubstitute", l.defaultSubstitute) &&
        findSymbol(fc, "FcFontMatch", l.fontMatch) &&
        findSymbol(fc, "FcPatternGetString", l.patternGetString) &&
        findSymbol(fc, "FcPatternGetInteger", l.patternGetInteger) &&
        findSymbol(fc, "FcPatternDestroy", l.patternDestroy) &&
        findSymbol(ft, "FT_Init_FreeType", l.initFreeType) && findSymbol(ft, "FT_New_Face", l.newFace) &&
        findSymbol(ft, "FT_Set_Pixel_Sizes", l.setPixelSizes) &&
        findSymbol(ft, "FT_Load_Glyph", l.loadGlyph) &&
        findSymbol(hb, "hb_ft_font_create_referenced", l.ftFontCreateReferenced) &&
        findSymbol(hb, "hb_buffer_create", l.bufferCreate) &&
        findSymbol(hb, "hb_buffer_destroy", l.bufferDestroy) &&
        findSymbol(hb, "hb_buffer_clear_contents", l.bufferClearContents) &&
        findSymbol(hb, "hb_buffer_add_utf8", l.bufferAddUtf8) &&
        findSymbol(hb, "hb_buffer_set_direction", l.bufferSetDirection) &&
        findSymbol(hb, "hb_buffer_guess_segment_properties", l.bufferGuessSegmentProperties) &&
        findSymbol(hb, "hb_buffer_get_direction", l.bufferGetDirection) &&
        findSymbol(hb, "hb_buffer_get_glyph_infos", l.bufferGetGlyphInfos) &&
        findSymbol(hb, "hb_buffer_get_glyph_positions", l.bufferGetGlyphPositions) &&
        findSymbol(hb, "hb_shape", l.shape) &&
        findSymbol(fb, "fribidi_get_bidi_types", l.getBidiTypes) &&
        findSymbol(fb, "fribidi_get_bracket_types", l.getBracketTypes) &&
        findSymbol(fb, "fribidi_get_par_embedding_levels_ex", l.getParEmbeddingLevels) &&
        findSymbol(fb, "fribidi_reorder_line", l.reorderLine);
    if (!all) {
        const char* why = ::dlerror();
        return fail(why ? why : "the text libraries lack a function");
    }
    return l;
}

// One size of the desktop's sans font, and the glyph images the program
// already has of it.
struct Font {
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;
    // Glyph indices already answered for this size. The set belongs to one size because the same
    // glyph has a different image at another.
    std::unordered_set<unsigned int> sent;
};

// Everything the child holds; it lives until the child ends.
struct Fonts {
    TextLibraries l{};
    FcConfig* config = nullptr;
    FT_Library freetype = nullptr;
    std::string path;  // the sans font's file
    int faceIndex = 0;
    std::vector<Font> sizes;
};

// Finds the font once, for all the sizes asked after.
Result<void> findFont(Fonts& f) {
    if (!f.path.empty()) return {};
    const TextLibraries& l = f.l;
    f.config = l.initLoadConfigAndFonts();
    if (!f.config) return fail("fontconfig could not read its configuration");
    FcPattern* wanted = l.nameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!wanted) return fail("fontconfig could not make a pattern");
    l.configSubstitute(f.config, wanted, FcMatchPattern);
    l.defaultSubstitute(wanted);
    FcResult result = FcResultNoMatch;
    FcPattern* match = l.fontMatch(f.config, wanted, &result);
    l.patternDestroy(wanted);
    if (!match) return fail("no sans font is installed");
    FcChar8* file = nullptr;
    bool named = l.patternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
    std::string path = named ? reinterpret_cast<const char*>(file) : "";
    l.patternGetInteger(match, FC_INDEX, 0, &f.faceIndex);
    l.patternDestroy(match);
    if (path.empty()) return fail("no sans font is installed");
    if (l.initFreeType(&f.freetype) != 0) return fail("FreeType could not start");
    f.path = std::move(path);
    return {};
}

void openSize(Fonts& f, FrameReader& in, FrameWriter& out) {
    int pixelSize = in.i32();
    auto found = findFont(f);
    Font one;
    auto opened = [&]() -> Result<void> {
        if (!found) return found;
        const TextLibraries& l = f.l;
        if (l.newFace(f.freetype, f.path.c_str(), f.faceIndex, &one.face) != 0)
            return fail("the font " + f.path + " could not be read");
        if (pixelSize <= 0 || l.setPixelSizes(one.face, 0, FT_UInt(pixelSize)) != 0)
            return fail("the font " + f.path + " has no size " + std::to_string(pixelSize));
        one.shaper = l.ftFontCreateReferenced(one.face);
        if (!one.shaper) return fail("HarfBuzz could not start");
        return {};
    }();
    if (!opened) {
        out.u32(0).text(opened.error().message);
        return;
    }
    const FT_Size_Metrics& metrics = one.face->size->metrics;
    out.u32(1).i32(std::int32_t(f.sizes.size()));
    out.i32(std::int32_t((metrics.ascender + 63) >> 6)).i32(std::int32_t((-metrics.descender + 63) >> 6));
    f.sizes.push_back(std::move(one));
}

// A stretch of a line in one direction: bytes [begin, end) of its text.
struct DirectionRun {
    std::size_t begin = 0, end = 0;
    hb_direction_t direction = HB_DIRECTION_INVALID;  // left to HarfBuzz to guess
};

// The line cut where its direction changes (the Unicode bidirectional
// algorithm), the stretches in the order they are seen from the left: an
// English word in a Hebrew note still reads left to right, and the Hebrew
// beside it right to left. The line's own direction is that of its first
// strong letter, as a note is read. `characters` holds the line before
// shaping (code points, their byte offsets as clusters). Should FriBidi
// fail, the line is one stretch as HarfBuzz guesses it.
std::vector<DirectionRun> visualRuns(const TextLibraries& l, hb_buffer_t* characters,
                                     std::size_t bytes, bool& rightToLeft) {
    unsigned int count = 0;
    const hb_glyph_info_t* infos = l.bufferGetGlyphInfos(characters, &count);
    if (count == 0) return {};
    // Nothing below U+0590 reads right to left or turns the line (the
    // marks and isolates that do lie above it): most notes need no more.
    if (std::all_of(infos, infos + count,
                    [](const hb_glyph_info_t& c) { return c.codepoint < 0x590; }))
        return {{0, bytes, HB_DIRECTION_LTR}};
    const std::vector<DirectionRun> guessed{{0, bytes, HB_DIRECTION_INVALID}};
    const int length = int(count);
    std::vector<FriBidiChar> text(count);
    for (unsigned int i = 0; i < count; ++i) text[i] = infos[i].codepoint;
    std::vector<FriBidiCharType> types(count);
    std::vector<FriBidiBracketType> brackets(count);
    std::vector<FriBidiLevel> levels(count);
    std::vector<FriBidiStrIndex> order(count);  // the character shown at each place
    std::iota(order.begin(), order.end(), 0);
    l.getBidiTypes(text.data(), length, types.data());
    l.getBracketTypes(text.data(), length, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (l.getParEmbeddingLevels(types.data(), brackets.data(), length, &base, levels.data()) == 0)
        return guessed;
    // Also puts spaces at the line's end back to its own direction.
    if (l.reorderLine(0, types.data(), length, 0, base, levels.data(), nullptr, order.data()) == 0)
        return guessed;
    std::vector<DirectionRun> logical;
    std::vector<std::size_t> runOf(count);
    for (unsigned int i = 0; i < count; ++i) {
        if (i == 0 || levels[i] != levels[i - 1]) {
            if (i > 0) logical.back().end = infos[i].cluster;
            logical.push_back(
                {infos[i].cluster, bytes,
                 FRIBIDI_LEVEL_IS_RTL(levels[i]) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR});
        }
        runOf[i] = logical.size() - 1;
    }
    // Each stretch is one block of the places, shown in the order its first
    // character comes.
    std::vector<DirectionRun> runs;
    std::size_t last = logical.size();
    for (FriBidiStrIndex at : order) {
        if (at < 0 || at >= length) return guessed;
        if (runOf[std::size_t(at)] == last) continue;
        last = runOf[std::size_t(at)];
        runs.push_back(logical[last]);
    }
    if (runs.size() != logical.size()) return guessed;
    rightToLeft = base == FRIBIDI_PAR_RTL;
    return runs;
}

// The glyphs of the line, then the images of those the program lacks.
void shapeLine(Fonts& f, FrameReader& in, FrameWriter& out) {
    std::size_t id = in.u32();
    std::string_view utf8 = in.text();
    if (!in.ok() || id >= f.sizes.size()) {
        out.u32(0).i32(0).u32(0).u32(0);
        return;
    }
    const TextLibraries& l = f.l;
    Font& size = f.sizes[id];
    hb_buffer_t* buffer = l.bufferCreate();
    l.bufferAddUtf8(buffer, utf8.data(), int(utf8.size()), 0, int(utf8.size()));
    bool rightToLeft = false;
    std::vector<DirectionRun> runs = visualRuns(l, buffer, utf8.size(), rightToLeft);
    int pen = 0;
    std::uint32_t count = 0;
    FrameWriter glyphs;
    std::vector<unsigned int> fresh;
    for (const DirectionRun& run : runs) {
        // A line of one direction is shaped from the characters already
        // read; a stretch has the rest of the line along as context, so
        // that its ends are shaped as they stand in it.
        if (runs.size() > 1) {
            l.bufferClearContents(buffer);
            l.bufferAddUtf8(buffer, utf8.data(), int(utf8.size()), unsigned(run.begin),
                            int(run.end - run.begin));
        }
        if (run.direction != HB_DIRECTION_INVALID) l.bufferSetDirection(buffer, run.direction);
        // Script and language from the text itself.
        l.bufferGuessSegmentProperties(buffer);
        bool backwards = l.bufferGetDirection(buffer) == HB_DIRECTION_RTL;
        if (run.direction == HB_DIRECTION_INVALID) rightToLeft = backwards;
        l.shape(size.shaper, buffer, nullptr, 0);
        unsigned int shaped = 0;
        hb_glyph_info_t* infos = l.bufferGetGlyphInfos(buffer, &shaped);
        hb_glyph_position_t* positions = l.bufferGetGlyphPositions(buffer, &shaped);
        for (unsigned int i = 0; i < shaped; ++i) {
            glyphs.u32(infos[i].codepoint).u32(infos[i].cluster);
            glyphs.i32(pen + positions[i].x_offset).i32(positions[i].y_offset);
            glyphs.i32(positions[i].x_advance).u32(backwards ? 1 : 0);
            pen += positions[i].x_advance;
            if (size.sent.insert(infos[i].codepoint).second) fresh.push_back(infos[i].codepoint);
        }
        count += shaped;
    }
    l.bufferDestroy(buffer);
    out.u32(rightToLeft ? 1 : 0).i32((pen + 32) >> 6).u32(count).raw(glyphs.bytes().data(),
                                                                      glyphs.bytes().size());
    out.u32(std::uint32_t(fresh.size()));
    for (unsigned int index : fresh) {
        int left = 0, top = 0, width = 0, rows = 0;
        const std::uint8_t* buffer = nullptr;
        int pitch = 0;
        if (l.loadGlyph(size.face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            const FT_GlyphSlot slot = size.face->glyph;
            const FT_Bitmap& bitmap = slot->bitmap;
            if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer) {
                left = slot->bitmap_left;
                top = slot->bitmap_top;
                width = int(bitmap.width);
                rows = int(bitmap.rows);
                buffer = bitmap.buffer;
                pitch = bitmap.pitch;
            }
        }
        out.u32(index).i32(left).i32(top).i32(width).i32(rows);
        for (int r = 0; r < rows; ++r) out.raw(buffer + std::ptrdiff_t(r) * pitch, std::size_t(width));
    }
}

}  // namespace

int serveTypesetting(int fd) {
    Fonts f;
    auto libraries = openLibraries();
    FrameWriter hello;
    hello.u32(libraries ? 1 : 0).text(libraries ? "" : libraries.error().message);
    if (!sendFrame(fd, hello.bytes()) || !libraries) return 0;
    f.l = *libraries;
    while (auto request = receiveFrame(fd)) {
        FrameReader in(*request);
        FrameWriter out;
        switch (in.u32()) {
            case openRequest:
                openSize(f, in, out);
                break;
            case shapeRequest:
                shapeLine(f, in, out);
                break;
            default:
                return 0;
        }
        if (!sendFrame(fd, out.bytes())) return 0;
    }
    return 0;
}

}  // namespace peekaroo::markup

#include "markup/typeset.hpp"

#include <dlfcn.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/library.hpp"

namespace peekaroo::markup {

namespace {

// The calls made into the three libraries, found by name once they are open.
struct textLibraries {
    decltype(&FcInitLoadConfigAndFonts) initLoadConfigAndFonts;
    decltype(&FcConfigDestroy) configDestroy;
    decltype(&FcNameParse) nameParse;
    decltype(&FcConfigSubstitute) configSubstitute;
    decltype(&FcDefaultSubstitute) defaultSubstitute;
    decltype(&FcFontMatch) fontMatch;
    decltype(&FcPatternGetString) patternGetString;
    decltype(&FcPatternGetInteger) patternGetInteger;
    decltype(&FcPatternDestroy) patternDestroy;
    decltype(&FcFini) fini;

    decltype(&FT_Init_FreeType) initFreeType;
    decltype(&FT_Done_FreeType) doneFreeType;
    decltype(&FT_New_Face) newFace;
    decltype(&FT_Done_Face) doneFace;
    decltype(&FT_Set_Pixel_Sizes) setPixelSizes;
    decltype(&FT_Load_Glyph) loadGlyph;

    decltype(&hb_ft_font_create_referenced) ftFontCreateReferenced;
    decltype(&hb_font_destroy) fontDestroy;
    decltype(&hb_buffer_create) bufferCreate;
    decltype(&hb_buffer_destroy) bufferDestroy;
    decltype(&hb_buffer_add_utf8) bufferAddUtf8;
    decltype(&hb_buffer_guess_segment_properties) bufferGuessSegmentProperties;
    decltype(&hb_buffer_get_direction) bufferGetDirection;
    decltype(&hb_buffer_get_glyph_infos) bufferGetGlyphInfos;
    decltype(&hb_buffer_get_glyph_positions) bufferGetGlyphPositions;
    decltype(&hb_shape) shape;
};

struct openLibraries {
    void* fontconfig = nullptr;
    void* freetype = nullptr;
    void* harfbuzz = nullptr;
    textLibraries calls{};
    int users = 0;
};

openLibraries loaded;

void closeAll() {
    // Fontconfig keeps caches of its own until told to let go; unloaded
    // with them still held, every shot would leave them behind.
    if (loaded.calls.fini) loaded.calls.fini();
    // Opened in this order, closed the other way round.
    for (void** handle : {&loaded.harfbuzz, &loaded.freetype, &loaded.fontconfig}) {
        if (*handle) ::dlclose(*handle);
        *handle = nullptr;
    }
    loaded.calls = {};
}

Result<const textLibraries*> acquire() {
    if (loaded.users > 0) {
        ++loaded.users;
        return &loaded.calls;
    }
    auto open = [](const char* name, void*& handle) -> Result<void> {
        handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle) return {};
        const char* why = ::dlerror();
        return fail(why ? why : std::string(name) + " could not be loaded");
    };
    Result<void> opened = open("libfontconfig.so.1", loaded.fontconfig);
    if (opened) opened = open("libfreetype.so.6", loaded.freetype);
    if (opened) opened = open("libharfbuzz.so.0", loaded.harfbuzz);
    if (!opened) {
        closeAll();
        return std::unexpected(opened.error());
    }
    textLibraries& l = loaded.calls;
    void* fc = loaded.fontconfig;
    void* ft = loaded.freetype;
    void* hb = loaded.harfbuzz;
    bool all =
        findSymbol(fc, "FcInitLoadConfigAndFonts", l.initLoadConfigAndFonts) &&
        findSymbol(fc, "FcConfigDestroy", l.configDestroy) && findSymbol(fc, "FcNameParse", l.nameParse) &&
        findSymbol(fc, "FcConfigSubstitute", l.configSubstitute) &&
        findSymbol(fc, "FcDefaultSubstitute", l.defaultSubstitute) &&
        findSymbol(fc, "FcFontMatch", l.fontMatch) &&
        findSymbol(fc, "FcPatternGetString", l.patternGetString) &&
        findSymbol(fc, "FcPatternGetInteger", l.patternGetInteger) &&
        findSymbol(fc, "FcPatternDestroy", l.patternDestroy) && findSymbol(fc, "FcFini", l.fini) &&
        findSymbol(ft, "FT_Init_FreeType", l.initFreeType) &&
        findSymbol(ft, "FT_Done_FreeType", l.doneFreeType) && findSymbol(ft, "FT_New_Face", l.newFace) &&
        findSymbol(ft, "FT_Done_Face", l.doneFace) && findSymbol(ft, "FT_Set_Pixel_Sizes", l.setPixelSizes) &&
        findSymbol(ft, "FT_Load_Glyph", l.loadGlyph) &&
        findSymbol(hb, "hb_ft_font_create_referenced", l.ftFontCreateReferenced) &&
        findSymbol(hb, "hb_font_destroy", l.fontDestroy) &&
        findSymbol(hb, "hb_buffer_create", l.bufferCreate) &&
        findSymbol(hb, "hb_buffer_destroy", l.bufferDestroy) &&
        findSymbol(hb, "hb_buffer_add_utf8", l.bufferAddUtf8) &&
        findSymbol(hb, "hb_buffer_guess_segment_properties", l.bufferGuessSegmentProperties) &&
        findSymbol(hb, "hb_buffer_get_direction", l.bufferGetDirection) &&
        findSymbol(hb, "hb_buffer_get_glyph_infos", l.bufferGetGlyphInfos) &&
        findSymbol(hb, "hb_buffer_get_glyph_positions", l.bufferGetGlyphPositions) &&
        findSymbol(hb, "hb_shape", l.shape);
    if (!all) {
        const char* why = ::dlerror();
        std::string cause = why ? why : "the text libraries lack a function";
        closeAll();
        return fail(cause);
    }
    loaded.users = 1;
    return &loaded.calls;
}

void release() {
    if (loaded.users > 0 && --loaded.users == 0) closeAll();
}

struct glyphImage {
    int left = 0, top = 0, width = 0, rows = 0, pitch = 0;
    std::vector<std::uint8_t> coverage;
};

}  // namespace

struct typesetter::impl {
    const textLibraries* l = nullptr;
    FcConfig* config = nullptr;
    FT_Library freetype = nullptr;
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
    std::unordered_map<unsigned int, glyphImage> glyphs;

    ~impl() {
        if (!l) return;
        if (font) l->fontDestroy(font);  // holds a reference to the face
        if (face) l->doneFace(face);
        if (freetype) l->doneFreeType(freetype);
        if (config) l->configDestroy(config);
        release();
    }

    const glyphImage& image(unsigned int index) {
        auto found = glyphs.find(index);
        if (found != glyphs.end()) return found->second;
        glyphImage g;
        if (l->loadGlyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            const FT_GlyphSlot slot = face->glyph;
            const FT_Bitmap& bitmap = slot->bitmap;
            if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer) {
                g.left = slot->bitmap_left;
                g.top = slot->bitmap_top;
                g.width = int(bitmap.width);
                g.rows = int(bitmap.rows);
                g.pitch = g.width;
                g.coverage.resize(std::size_t(g.width) * std::size_t(g.rows));
                for (int r = 0; r < g.rows; ++r)
                    std::copy_n(bitmap.buffer + std::ptrdiff_t(r) * bitmap.pitch, g.width,
                                g.coverage.begin() + std::ptrdiff_t(r) * g.width);
            }
        }
        return glyphs.emplace(index, std::move(g)).first->second;
    }
};

Result<std::unique_ptr<typesetter>> typesetter::open(int pixelSize) {
    auto libraries = acquire();
    if (!libraries) return std::unexpected(libraries.error());
    auto state = std::make_unique<impl>();
    state->l = *libraries;
    const textLibraries& l = **libraries;

    state->config = l.initLoadConfigAndFonts();
    if (!state->config) return fail("fontconfig could not read its configuration");
    FcPattern* wanted = l.nameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!wanted) return fail("fontconfig could not make a pattern");
    l.configSubstitute(state->config, wanted, FcMatchPattern);
    l.defaultSubstitute(wanted);
    FcResult result = FcResultNoMatch;
    FcPattern* match = l.fontMatch(state->config, wanted, &result);
    l.patternDestroy(wanted);
    if (!match) return fail("no sans font is installed");
    FcChar8* file = nullptr;
    int faceIndex = 0;
    bool named = l.patternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
    std::string path = named ? reinterpret_cast<const char*>(file) : "";
    l.patternGetInteger(match, FC_INDEX, 0, &faceIndex);
    l.patternDestroy(match);
    if (path.empty()) return fail("no sans font is installed");

    if (l.initFreeType(&state->freetype) != 0) return fail("FreeType could not start");
    if (l.newFace(state->freetype, path.c_str(), faceIndex, &state->face) != 0)
        return fail("the font " + path + " could not be read");
    if (l.setPixelSizes(state->face, 0, FT_UInt(pixelSize)) != 0)
        return fail("the font " + path + " has no size " + std::to_string(pixelSize));
    state->font = l.ftFontCreateReferenced(state->face);
    if (!state->font) return fail("HarfBuzz could not start");

    auto made = std::unique_ptr<typesetter>(new typesetter(std::move(state)));
    const FT_Size_Metrics& metrics = made->impl_->face->size->metrics;
    made->ascent_ = int((metrics.ascender + 63) >> 6);
    made->descent_ = int((-metrics.descender + 63) >> 6);
    return made;
}

typesetter::typesetter(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
typesetter::~typesetter() = default;

shapedLine typesetter::shape(std::string_view utf8) {
    const textLibraries& l = *impl_->l;
    shapedLine line;
    line.bytes = utf8.size();
    if (utf8.empty()) return line;
    hb_buffer_t* buffer = l.bufferCreate();
    l.bufferAddUtf8(buffer, utf8.data(), int(utf8.size()), 0, int(utf8.size()));
    // Script, language and direction from the text itself: a note in Arabic
    // or Hebrew runs right to left.
    l.bufferGuessSegmentProperties(buffer);
    line.rightToLeft = l.bufferGetDirection(buffer) == HB_DIRECTION_RTL;
    l.shape(impl_->font, buffer, nullptr, 0);
    unsigned int count = 0;
    hb_glyph_info_t* infos = l.bufferGetGlyphInfos(buffer, &count);
    hb_glyph_position_t* positions = l.bufferGetGlyphPositions(buffer, &count);
    int pen = 0;
    line.glyphs.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        line.glyphs.push_back({infos[i].codepoint, infos[i].cluster, pen + positions[i].x_offset,
                               positions[i].y_offset, positions[i].x_advance});
        pen += positions[i].x_advance;
    }
    l.bufferDestroy(buffer);
    line.width = (pen + 32) >> 6;
    return line;
}

int typesetter::cursorX(const shapedLine& line, std::size_t offset) {
    // The glyphs of the first cluster at or after the offset: the cursor
    // stands on their leading side (the left in left-to-right text, the
    // right in right-to-left text).
    std::optional<std::uint32_t> cluster;
    for (const shapedGlyph& g : line.glyphs)
        if (g.cluster >= offset && (!cluster || g.cluster < *cluster)) cluster = g.cluster;
    if (!cluster) return line.rightToLeft ? 0 : line.width;
    int pen = 0;
    int left = line.width * 64, right = 0;
    for (const shapedGlyph& g : line.glyphs) {
        if (g.cluster == *cluster) {
            left = std::min(left, pen);
            right = std::max(right, pen + g.advance);
        }
        pen += g.advance;
    }
    return ((line.rightToLeft ? right : left) + 32) >> 6;
}

void typesetter::draw(Picture& target, const shapedLine& line, int x, int baseline, colour ink,
                      Rectangle clip) {
    clip = clip.intersect(target.rect());
    if (clip.empty()) return;
    for (const shapedGlyph& g : line.glyphs) {
        const glyphImage& image = impl_->image(g.index);
        int gx = x + ((g.x + 32) >> 6) + image.left;
        int gy = baseline - ((g.y + 32) >> 6) - image.top;
        for (int r = 0; r < image.rows; ++r) {
            int py = gy + r;
            if (py < clip.y0 || py >= clip.y1) continue;
            std::uint8_t* row = target.row(py);
            for (int c = 0; c < image.width; ++c) {
                int px = gx + c;
                if (px < clip.x0 || px >= clip.x1) continue;
                unsigned a =
                    image.coverage[std::size_t(r) * std::size_t(image.pitch) + std::size_t(c)];
                if (a == 0) continue;
                std::uint8_t* p = row + std::size_t(px) * 4;
                p[0] = std::uint8_t((ink.r * a + p[0] * (255 - a) + 127) / 255);
                p[1] = std::uint8_t((ink.g * a + p[1] * (255 - a) + 127) / 255);
                p[2] = std::uint8_t((ink.b * a + p[2] * (255 - a) + 127) / 255);
            }
        }
    }
}

bool textLibrariesLoaded() {
    return loaded.users > 0;
}

}  // namespace peekaroo::markup

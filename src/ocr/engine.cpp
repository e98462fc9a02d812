// The text engine: libtesseract loaded on first use, the languages to read,
// and the reading of one picture.
#include <dlfcn.h>
#include <sys/stat.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <numeric>

#include "core/library.hpp"
#include "core/utf8.hpp"
#include "ocr/limits.hpp"
#include "ocr/ocr.hpp"

namespace peekaroo {
namespace {

// Screen text under this height (in pixels, from the top of its tallest
// letters to the bottom of its lowest) is read at twice its size: the engine
// is trained on print, and a terminal's small fixed font loses its
// punctuation (".", ";", "_") at its own size. Larger text gains nothing
// from it and takes longer.
constexpr int smallText = 13;
// The engine drops lines that touch the picture's edge.
constexpr int margin = 20;
constexpr std::string_view enginePackage = "libtesseract5";
constexpr std::string_view englishPackage = "tesseract-ocr-eng";

struct Engine {
    void* library = nullptr;
    decltype(&TessBaseAPICreate) create = nullptr;
    decltype(&TessBaseAPIDelete) destroy = nullptr;
    decltype(&TessBaseAPIInit3) init = nullptr;
    decltype(&TessBaseAPISetPageSegMode) setMode = nullptr;
    decltype(&TessBaseAPISetImage) setImage = nullptr;
    decltype(&TessBaseAPISetSourceResolution) setResolution = nullptr;
    decltype(&TessBaseAPIRecognize) recognize = nullptr;
    decltype(&TessBaseAPIGetUTF8Text) text = nullptr;
    decltype(&TessDeleteText) freeText = nullptr;
    decltype(&TessBaseAPIEnd) end = nullptr;
    decltype(&TessBaseAPISetVariable) setVariable = nullptr;
    decltype(&TessMonitorCreate) monitorCreate = nullptr;
    decltype(&TessMonitorDelete) monitorDelete = nullptr;
    decltype(&TessMonitorSetCancelFunc) setCancel = nullptr;
    decltype(&TessMonitorSetCancelThis) setCancelThis = nullptr;
    decltype(&TessMonitorSetDeadlineMSecs) setDeadline = nullptr;
};

const Engine* loadEngine() {
    static const Engine* loaded = [] () -> const Engine* {
        static Engine e;
        e.library = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!e.library) return nullptr;
        bool ok = findSymbol(e.library, "TessBaseAPICreate", e.create) &&
                  findSymbol(e.library, "TessBaseAPIDelete", e.destroy) &&
                  findSymbol(e.library, "TessBaseAPIInit3", e.init) &&
                  findSymbol(e.library, "TessBaseAPISetPageSegMode", e.setMode) &&
                  findSymbol(e.library, "TessBaseAPISetImage", e.setImage) &&
                  findSymbol(e.library, "TessBaseAPISetSourceResolution", e.setResolution) &&
                  findSymbol(e.library, "TessBaseAPIRecognize", e.recognize) &&
                  findSymbol(e.library, "TessBaseAPIGetUTF8Text", e.text) &&
                  findSymbol(e.library, "TessDeleteText", e.freeText) &&
                  findSymbol(e.library, "TessBaseAPIEnd", e.end) &&
                  findSymbol(e.library, "TessBaseAPISetVariable", e.setVariable) &&
                  findSymbol(e.library, "TessMonitorCreate", e.monitorCreate) &&
                  findSymbol(e.library, "TessMonitorDelete", e.monitorDelete) &&
                  findSymbol(e.library, "TessMonitorSetCancelFunc", e.setCancel) &&
                  findSymbol(e.library, "TessMonitorSetCancelThis", e.setCancelThis) &&
                  findSymbol(e.library, "TessMonitorSetDeadlineMSecs", e.setDeadline);
        return ok ? &e : nullptr;
    }();
    return loaded;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Where the language data lies: TESSDATA_PREFIX as the engine reads it, else
// Debian's folder.
std::string dataFolder() {
    std::string prefix = environment("TESSDATA_PREFIX");
    return prefix.empty() ? "/usr/share/tesseract-ocr/5/tessdata" : prefix;
}

bool hasData(std::string_view language) {
    struct stat st{};
    std::string path = dataFolder() + "/" + std::string(language) + ".traineddata";
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// English, and the language the locale names where its data is installed.
std::string languages() {
    static constexpr std::pair<std::string_view, std::string_view> codes[] = {
        {"de", "deu"}, {"fr", "fra"}, {"es", "spa"}, {"it", "ita"}, {"pt", "por"},
        {"nl", "nld"}, {"pl", "pol"}, {"ru", "rus"}, {"uk", "ukr"}, {"cs", "ces"},
        {"sv", "swe"}, {"da", "dan"}, {"fi", "fin"}, {"nb", "nor"}, {"tr", "tur"},
        {"el", "ell"}, {"hu", "hun"}, {"ja", "jpn"}, {"ko", "kor"}, {"zh", "chi_sim"}};
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (locale = environment(name); !locale.empty()) break;
    std::string chosen = "eng";
    for (const auto& [code, language] : codes)
        if (locale.starts_with(code) && (locale.size() == 2 || locale[2] == '_' || locale[2] == '.') &&
            hasData(language))
            (chosen += '+') += language;
    return chosen;
}

// Grey levels, dark text on a light ground whatever the theme, with a margin
// of the ground around them; doubled in size where the text is small, cut
// to its top part where the selection is large.
struct GreyPicture {
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0;
    bool oneBlock = true;  // lines of text on one ground, not in columns
};

struct Plain {
    const std::vector<std::uint8_t>& pixels;
    int width, height;
    std::uint8_t ground;
    std::uint8_t at(int x, int y) const {
        return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
    bool ink(int x, int y) const { return std::abs(int(at(x, y)) - int(ground)) > 64; }
};

// The most common grey level: the ground the text is drawn on.
std::uint8_t groundOf(const std::vector<std::uint8_t>& pixels) {
    std::array<std::size_t, 256> counts{};
    for (std::uint8_t v : pixels) ++counts[v];
    return std::uint8_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// Rows inked across more than half the width: a title bar, a tool bar, a
// filled panel or a rule, not a line of text.
std::vector<bool> bandsOf(const Plain& p) {
    std::vector<bool> bands(std::size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        int inked = 0;
        for (int x = 0; x < p.width; ++x) inked += p.ink(x, y);
        bands[std::size_t(y)] = inked * 2 > p.width;
    }
    return bands;
}

// Whether the bands make a panel, taller than a rule.
bool hasPanel(const std::vector<bool>& bands) {
    int run = 0;
    for (bool band : bands)
        if ((run = band ? run + 1 : 0) >= 3) return true;
    return false;
}

// The height of the text's lines: the median run of rows with ink, taken in
// narrow strips so that columns side by side do not merge their lines.
// Runs of one or two rows are rules and underlines, not text, and bands are
// left out. 0 when there is no text to measure.
int textHeight(const Plain& p, const std::vector<bool>& bands) {
    constexpr int strip = 48;
    std::vector<int> runs;
    for (int x0 = 0; x0 < p.width; x0 += strip) {
        const int x1 = std::min(p.width, x0 + strip);
        int run = 0;
        for (int y = 0; y <= p.height; ++y) {
            bool inked = false;
            for (int x = x0; y < p.height && !bands[std::size_t(y)] && x < x1 && !inked; ++x)
                inked = p.ink(x, y);
            if (inked) {
                ++run;
                continue;
            }
            if (run > 2) runs.push_back(run);
            run = 0;
        }
    }
    if (runs.empty()) return 0;
    std::nth_element(runs.begin(), runs.begin() + long(runs.size() / 2), runs.end());
    return runs[runs.size() / 2];
}

// Whether the text stands in columns: an empty gap from top to bottom, wider
// than a few letters, with text on both sides. Lines of one block are read
// whole; columns are found first and read one after the other, or an
// agent gets each line of a column joined to its neighbour's.
bool inColumns(const Plain& p, int lineHeight) {
    if (lineHeight <= 0) return false;
    std::vector<int> inked(std::size_t(p.width), 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) inked[std::size_t(x)] += p.ink(x, y);
    const long total = std::accumulate(inked.begin(), inked.end(), 0L);
    if (total == 0) return false;
    const int widest = 2 * lineHeight;
    // Rows with ink between two columns of the picture.
    auto rowsInked = [&](int x0, int x1) {
        int rows = 0;
        for (int y = 0; y < p.height; ++y) {
            bool inked = false;
            for (int x = x0; x < x1 && !inked; ++x) inked = p.ink(x, y);
            rows += inked;
        }
        return rows;
    };
    long before = 0;
    for (int x = 0; x < p.width;) {
        if (inked[std::size_t(x)] != 0) {
            before += inked[std::size_t(x++)];
            continue;
        }
        int end = x;
        while (end < p.width && inked[std::size_t(end)] == 0) ++end;
        // Each side holds a fair part of the text over several lines, not
        // a cursor or a stray mark beside one line.
        if (end - x >= widest && end < p.width && before * 5 >= total &&
            (total - before) * 5 >= total && rowsInked(0, x) >= 3 * lineHeight &&
            rowsInked(end, p.width) >= 3 * lineHeight)
            return true;
        x = end;
    }
    return false;
}

// What cuts through a block of lines or sits between them and is no text,
// made ground: the engine, reading the block as one, loses the lines these
// touch. Window edges, scroll bars and frames are runs of ink from top to
// bottom taller than any letter; a terminal's cursor is a box, outlined or
// filled, taller than the line's letters and at most as wide as it is high.
void clearNonText(std::vector<std::uint8_t>& pixels, int width, int height, std::uint8_t ground,
                  int lineHeight) {
    const Plain p{pixels, width, height, ground};
    auto clear = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y)
            std::fill_n(pixels.begin() + long(y) * width + x0, x1 - x0, ground);
    };
    auto column = [&](int x, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            if (!p.ink(x, y)) return false;
        return true;
    };
    auto row = [&](int y, int x0, int x1) {
        for (int x = x0; x < x1; ++x)
            if (!p.ink(x, y)) return false;
        return true;
    };
    const int tallest = 2 * lineHeight + 2;
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height;) {
            if (!p.ink(x, y)) {
                ++y;
                continue;
            }
            int end = y;
            while (end < height && p.ink(x, end)) ++end;
            const int run = end - y;
            if (run > tallest) {
                clear(x, y, x + 1, end);
            } else if (run >= lineHeight + 2) {
                // The widest box whose right side and top and bottom edges
                // are whole.
                for (int w = std::min(lineHeight, width - 1 - x); w >= std::max(2, lineHeight / 3);
                     --w)
                    if (column(x + w, y, end) && row(y, x, x + w + 1) &&
                        row(end - 1, x, x + w + 1)) {
                        clear(x, y, x + w + 1, end);
                        break;
                    }
            }
            y = end;
        }
}

GreyPicture toGrey(const Picture& picture) {
    GreyPicture grey;
    if (picture.width <= 0 || picture.height <= 0) return grey;
    const int height = int(std::min<long>(picture.height, largestRead / picture.width));
    if (height <= 0) return grey;
    const int width = picture.width;
    std::vector<std::uint8_t> plain(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.row(y);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* px = row + 4 * x;
            plain[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
                std::uint8_t((px[0] * 299 + px[1] * 587 + px[2] * 114) / 1000);
        }
    }
    std::uint8_t ground = groundOf(plain);
    // Light text on a dark ground (a dark terminal or editor) becomes dark on
    // light, the way the engine reads best.
    if (ground < 128) {
        for (std::uint8_t& v : plain) v = std::uint8_t(255 - v);
        ground = std::uint8_t(255 - ground);
    }
    // A panel across the picture (a title bar, a status line, a tool bar)
    // has a ground of its own: its pixels become their distance from that
    // ground, so that its text reads as dark on the picture's light ground
    // and the whole stays one block.
    {
        const std::vector<bool> panels = bandsOf({plain, width, height, ground});
        for (int y0 = 0; y0 < height;) {
            if (!panels[std::size_t(y0)]) {
                ++y0;
                continue;
            }
            int y1 = y0;
            while (y1 < height && panels[std::size_t(y1)]) ++y1;
            const auto first = plain.begin() + long(y0) * width,
                       last = plain.begin() + long(y1) * width;
            std::array<std::size_t, 256> counts{};
            for (auto at = first; at != last; ++at) ++counts[*at];
            const int own = int(std::max_element(counts.begin(), counts.end()) - counts.begin());
            for (auto at = first; at != last; ++at)
                *at = std::uint8_t(std::max(0, int(ground) - std::abs(int(*at) - own)));
            y0 = y1;
        }
    }
    const std::vector<bool> bands = bandsOf({plain, width, height, ground});
    const int lineHeight = textHeight({plain, width, height, ground}, bands);
    if (lineHeight > 0) clearNonText(plain, width, height, ground, lineHeight);
    const Plain p{plain, width, height, ground};
    grey.oneBlock = !hasPanel(bands) && !inColumns(p, lineHeight);
    // The faint edges of smoothed letters made three times as dark: the
    // engine takes a light grey underscore, one pixel high, for a space.
    for (std::uint8_t& v : plain)
        v = std::uint8_t(std::max(0, int(ground) - 3 * std::abs(int(v) - int(ground))));
    const int factor = lineHeight > 0 && lineHeight < smallText ? 2 : 1;
    grey.width = width * factor + 2 * margin;
    grey.height = height * factor + 2 * margin;
    grey.pixels.assign(std::size_t(grey.width) * std::size_t(grey.height), ground);
    auto put = [&](int x, int y, std::uint8_t v) {
        grey.pixels[std::size_t(y + margin) * std::size_t(grey.width) + std::size_t(x + margin)] =
            v;
    };
    if (factor == 1) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) put(x, y, p.at(x, y));
        return grey;
    }
    // Twice the size, each new pixel between its neighbours, then softened
    // over three by three: the engine reads a smooth letter better than the
    // blocks of a one-pixel stroke.
    const int bigWidth = width * 2, bigHeight = height * 2;
    std::vector<std::uint16_t> big(std::size_t(bigWidth) * std::size_t(bigHeight));
    auto source = [&](int x, int y) {
        return int(p.at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1)));
    };
    for (int y = 0; y < bigHeight; ++y)
        for (int x = 0; x < bigWidth; ++x) {
            // The source point (x + 0.5) / 2 - 0.5, in quarters.
            const int qx = 2 * x - 1, qy = 2 * y - 1;
            const int sx = qx >> 2, sy = qy >> 2, fx = qx & 3, fy = qy & 3;
            const int top = source(sx, sy) * (4 - fx) + source(sx + 1, sy) * fx;
            const int bottom = source(sx, sy + 1) * (4 - fx) + source(sx + 1, sy + 1) * fx;
            big[std::size_t(y) * std::size_t(bigWidth) + std::size_t(x)] =
                std::uint16_t(top * (4 - fy) + bottom * fy);  // 16 times the level
        }
    // A box of three: sums along rows, then along columns.
    std::vector<std::uint32_t> rows(big.size());
    for (int y = 0; y < bigHeight; ++y)
        for (int x = 0; x < bigWidth; ++x) {
            std::uint32_t sum = 0;
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = std::clamp(x + dx, 0, bigWidth - 1);
                sum += big[std::size_t(y) * std::size_t(bigWidth) + std::size_t(xx)];
            }
            rows[std::size_t(y) * std::size_t(bigWidth) + std::size_t(x)] = sum;
        }
    for (int y = 0; y < bigHeight; ++y)
        for (int x = 0; x < bigWidth; ++x) {
            std::uint32_t sum = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                const int yy = std::clamp(y + dy, 0, bigHeight - 1);
                sum += rows[std::size_t(yy) * std::size_t(bigWidth) + std::size_t(x)];
            }
            put(x, y, std::uint8_t((sum + 72) / 144));
        }
    return grey;
}

// The whole process's CPU time: the engine splits its work over threads of
// its own, which a thread's clock would not count.
std::chrono::nanoseconds cpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct StopWhen {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::nanoseconds cpuUntil{};
};

// Asked by the engine between words, on the thread that reads.
bool cancelled(void* data, int) {
    const auto* stop = static_cast<const StopWhen*>(data);
    return (stop->cancel && stop->cancel->load()) || cpuTime() > stop->cpuUntil;
}

// What the engine makes of screen text where it knows print: the curly
// quotes of typeset prose for the straight ones screens show, and a word
// broken before its underscore ("compute _sum").
std::string asOnScreen(std::string text) {
    static constexpr std::pair<std::string_view, char> quotes[] = {
        {"\u201c", '"'}, {"\u201d", '"'}, {"\u201e", '"'}, {"\u2018", '\''}, {"\u2019", '\''}};
    for (const auto& [curly, straight] : quotes)
        for (std::size_t at = text.find(curly); at != std::string::npos;
             at = text.find(curly, at + 1))
            text.replace(at, curly.size(), 1, straight);
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (std::size_t at = text.find(" _"); at != std::string::npos; at = text.find(" _", at + 1))
        if (at > 0 && word(text[at - 1]) && at + 2 < text.size() && word(text[at + 2]))
            text.erase(at, 1);
    return text;
}

// Lines without trailing blanks, no empty lines at either end, one valid
// UTF-8 text.
std::string tidy(std::string_view raw) {
    std::string text = asOnScreen(validUtf8(raw));
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (char& c : line)
            if (c == '\f' || c == '\r' || c == '\t' || c == '\v') c = ' ';
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
        start = end + 1;
    }
    std::size_t first = out.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    out = out.substr(first);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

}  // namespace

Result<void> textEngineReady() {
    if (!loadEngine())
        return fail("cannot read the text in the close-up: install " + std::string(enginePackage));
    if (!hasData("eng"))
        return fail("cannot read the text in the close-up: install " +
                    std::string(englishPackage));
    return {};
}

Result<std::string> readPictureText(const Picture& picture, std::chrono::milliseconds budget,
                                    const std::atomic<bool>* cancel,
                                    std::chrono::milliseconds clockLimit) {
    if (auto ready = textEngineReady(); !ready) return std::unexpected(ready.error());
    const Engine& e = *loadEngine();
    GreyPicture grey = toGrey(picture);
    if (grey.pixels.empty()) return std::string();
    TessBaseAPI* api = e.create();
    if (!api) return fail("cannot read the text in the close-up: the engine did not start");
    std::string found;
    bool started = e.init(api, dataFolder().c_str(), languages().c_str()) == 0;
    if (started) {
        // The engine's own remarks ("Empty page!!") are not the user's.
        e.setVariable(api, "debug_file", "/dev/null");
        // Screen text is mostly one block (a terminal, an editor, a dialog's
        // lines), which the engine's own layout search cuts up and loses
        // lines of; columns side by side and panels (a title bar above a
        // terminal) need that search.
        e.setMode(api, grey.oneBlock ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_AUTO);
        e.setImage(api, grey.pixels.data(), grey.width, grey.height, 1, grey.width);
        e.setResolution(api, 144);
        ETEXT_DESC* monitor = e.monitorCreate();
        if (monitor) {
            StopWhen stop{cancel, cpuTime() + budget};
            e.setCancel(monitor, cancelled);
            e.setCancelThis(monitor, &stop);
            e.setDeadline(monitor, int(std::min(clockLimit, std::chrono::milliseconds(
                                                                   readingClockLimit))
                                           .count()));
            if (e.recognize(api, monitor) == 0) {
                if (char* text = e.text(api)) {
                    found = tidy(text);
                    e.freeText(text);
                }
            }
            e.monitorDelete(monitor);
        }
        e.end(api);
    }
    e.destroy(api);
    if (!started)
        return fail("cannot read the text in the close-up: install " + std::string(englishPackage));
    return found;
}

}  // namespace peekaroo

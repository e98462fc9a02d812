// The text engine: libtesseract loaded on first use, the languages to read,
// and the reading of one picture.
#include <dlfcn.h>
#include <sys/stat.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/library.hpp"
#include "core/utf8.hpp"
#include "ocr/limits.hpp"
#include "ocr/ocr.hpp"

namespace peekaroo {
namespace {

// Up to this many pixels the selection is read at twice its size: screen
// text is smaller than the print the engine is trained on.
constexpr long largestDoubled = 250'000;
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

// Grey levels, doubled in size (each new pixel the mean of its neighbours)
// where the selection is small enough, and cut to its top part where large.
struct GreyPicture {
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0;
};

GreyPicture toGrey(const Picture& picture) {
    GreyPicture grey;
    if (picture.width <= 0 || picture.height <= 0) return grey;
    int height = int(std::min<long>(picture.height, largestRead / picture.width));
    if (height <= 0) return grey;
    const int factor = long(picture.width) * height <= largestDoubled ? 2 : 1;
    std::vector<std::uint8_t> plain(std::size_t(picture.width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.row(y);
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* p = row + 4 * x;
            plain[std::size_t(y) * std::size_t(picture.width) + std::size_t(x)] =
                std::uint8_t((p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
        }
    }
    if (factor == 1) return {std::move(plain), picture.width, height};
    grey.width = picture.width * 2;
    grey.height = height * 2;
    grey.pixels.resize(std::size_t(grey.width) * std::size_t(grey.height));
    auto at = [&](int x, int y) {
        x = std::min(x, picture.width - 1);
        y = std::min(y, height - 1);
        return int(plain[std::size_t(y) * std::size_t(picture.width) + std::size_t(x)]);
    };
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) {
            int sx = x / 2, sy = y / 2, dx = x % 2, dy = y % 2;
            int sum = at(sx, sy) + at(sx + dx, sy) + at(sx, sy + dy) + at(sx + dx, sy + dy);
            grey.pixels[std::size_t(y) * std::size_t(grey.width) + std::size_t(x)] =
                std::uint8_t(sum / 4);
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

// Lines without trailing blanks, no empty lines at either end, one valid
// UTF-8 text.
std::string tidy(std::string_view raw) {
    std::string text = validUtf8(raw);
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
        e.setMode(api, tesseract::PSM_AUTO);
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

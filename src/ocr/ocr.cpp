#include "ocr/ocr.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tesseract/capi.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/helper.hpp"
#include "core/unique_fd.hpp"
#include "core/library.hpp"
#include "core/report.hpp"
#include "core/utf8.hpp"

namespace peekaroo {
namespace {

// CPU time, not wall time: at the lowest priority on a busy machine a few
// seconds of the clock may give the reading next to none. The clock's own
// limit only keeps a starved reading from lingering.
constexpr auto readingBudget = std::chrono::seconds(5);
constexpr auto readingClockLimit = std::chrono::seconds(60);
// Past this many pixels only the top of the selection is read.
constexpr long largestRead = 2'000'000;
// Up to this many pixels the selection is read at twice its size: screen
// text is smaller than the print the engine is trained on.
constexpr long largestDoubled = 250'000;
constexpr std::string_view enginePackage = "libtesseract5";
constexpr std::string_view englishPackage = "tesseract-ocr-eng";

struct engine {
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

const engine* loadEngine() {
    static const engine* loaded = [] () -> const engine* {
        static engine e;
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
struct greyPicture {
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0;
};

greyPicture toGrey(const Picture& picture) {
    greyPicture grey;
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

struct stopWhen {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::nanoseconds cpuUntil{};
};

// Asked by the engine between words, on the thread that reads.
bool cancelled(void* data, int) {
    const auto* stop = static_cast<const stopWhen*>(data);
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

// Rows past this are not read: the child gets only what it will read.
Picture readablePart(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0) return Picture::make(0, 0);
    return picture.part({0, 0, picture.width, int(std::min<long>(picture.height, largestRead / picture.width))});
}

// What the reading child says after loading: ready, or why not.
Result<void> helloOf(const Result<std::string>& frame) {
    if (!frame) return std::unexpected(frame.error());
    frameReader in(*frame);
    bool ok = in.u32() != 0;
    std::string why(in.text());
    if (!in.ok()) return fail("cannot read the text in the close-up: the reader failed");
    if (!ok) return fail(why);
    return {};
}

// What the reading child answers: the text of each of `count` pictures, or
// why there is none.
Result<std::vector<std::string>> textsOf(const Result<std::string>& frame, std::size_t count) {
    if (!frame) return std::unexpected(frame.error());
    frameReader in(*frame);
    bool ok = in.u32() != 0;
    std::string why(in.text());
    std::vector<std::string> texts;
    for (std::size_t i = 0; ok && i < count; ++i) texts.emplace_back(in.text());
    if (!in.ok()) return fail("cannot read the text in the close-up: the reader failed");
    if (!ok) return fail(why);
    return texts;
}

// How long the program waits for a child to load the engine.
constexpr auto loadingLimit = std::chrono::seconds(20);

// A reading child's failure, worded for the user.
Error childFailed(const Error& why) {
    return withCause("cannot read the text in the close-up", why);
}

// The reading, in a child that loaded the engine: the pictures go in, one
// frame each, and their texts come out. Gives up when `wake` is signalled
// (a newer job, the end of the program) or when the child outlives the
// clock's limit.
Result<std::vector<std::string>> readInChild(helperChild& child, const textJob& job, int wake) {
    frameWriter count;
    count.u32(std::uint32_t(job.pieces.size()));
    if (auto sent = child.send(count.bytes()); !sent)
        return std::unexpected(childFailed(sent.error()));
    for (const textPiece& piece : job.pieces) {
        Picture part = readablePart(piece.selection);
        frameWriter out;
        out.reserve(2 * sizeof(std::uint32_t) + part.size());
        out.u32(std::uint32_t(part.width)).u32(std::uint32_t(part.height));
        for (int y = 0; y < part.height; ++y) out.raw(part.row(y), part.stride());
        part = Picture::make(0, 0);
        if (auto sent = child.send(out.bytes()); !sent)
            return std::unexpected(childFailed(sent.error()));
    }
    auto answer = child.receive(readingClockLimit + std::chrono::seconds(5), wake);
    if (!answer) return std::unexpected(childFailed(answer.error()));
    return textsOf(answer, job.pieces.size());
}

class reader {
public:
    void prepare() {
        std::lock_guard lock(mutex_);
        if (prepared_) return;
        if (auto child = helperChild::start(textReaderRole)) prepared_ = std::move(*child);
    }
    void release() {
        std::optional<helperChild> unused;
        std::lock_guard lock(mutex_);
        unused.swap(prepared_);
    }
    Result<void> start(textJob job) {
        std::optional<helperChild> child;
        {
            std::lock_guard lock(mutex_);
            child.swap(prepared_);
        }
        if (!child) {
            auto started = helperChild::start(textReaderRole);
            if (!started) return std::unexpected(childFailed(started.error()));
            child = std::move(*started);
        }
        // The engine, loading since the freeze, is checked now, while the
        // caller's standard error is still the user's: a missing engine or
        // language data is said with the shot.
        auto hello = child->receive(loadingLimit);
        if (!hello) return std::unexpected(childFailed(hello.error()));
        if (auto ready = helloOf(hello); !ready) return std::unexpected(ready.error());
        std::lock_guard lock(mutex_);
        next_.emplace(std::move(job), std::move(*child));
        callOff();
        if (!startThread()) next_.reset();
        return {};
    }
    void finish(bool dropUnderWay) {
        {
            std::lock_guard lock(mutex_);
            if (dropUnderWay) {
                next_.reset();
                callOff();
            }
        }
        if (thread_.joinable()) thread_.join();
        release();
    }
    ~reader() { finish(true); }

private:
    struct work {
        textJob job;
        helperChild child;
    };
    // Wakes a reading under way so that it gives up.
    void callOff() {
        if (!callOff_) callOff_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (callOff_) {
            std::uint64_t one = 1;
            (void)!::write(callOff_.get(), &one, sizeof one);
        }
    }
    void clearCallOff() {
        std::uint64_t count = 0;
        if (callOff_) (void)!::read(callOff_.get(), &count, sizeof count);
    }
    bool startThread() {
        if (running_) return true;
        // A thread that ended by itself is collected before the next.
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (...) {
            return false;
        }
        running_ = true;
        return true;
    }
    // Reads the jobs one after the other, each in its own child, and ends
    // once none is left: the waiting program keeps neither the thread nor
    // the engine.
    void loop() {
        std::unique_lock lock(mutex_);
        while (next_) {
            work now = std::move(*next_);
            next_.reset();
            clearCallOff();
            int wake = callOff_ ? callOff_.get() : -1;
            lock.unlock();
            runJob(now.job, now.child, wake);
            now.child.stop();
            lock.lock();
        }
        running_ = false;
        lock.unlock();
        // The job's blocks were freed into the heap the program shares;
        // given back, the waiting program keeps none of them.
        ::malloc_trim(0);
    }
    void runJob(const textJob& job, helperChild& child, int wake) {
        auto texts = readInChild(child, job, wake);
        child.stop();
        if (!texts) {
            // Called off for a newer shot or the end: nothing to say.
            pollfd called{wake, POLLIN, 0};
            if (wake < 0 || ::poll(&called, 1, 0) <= 0) report(texts.error().message);
            return;
        }
        std::string whole = withTexts(job, *texts);
        if (whole.empty()) return;
        // A reader sees the old file or the new one, never half of either.
        std::string fresh = job.shotPath + ".new";
        if (!writeWholeFile(fresh, whole, linkAtPath::refuse)) return;
        if (::rename(fresh.c_str(), job.shotPath.c_str()) != 0) ::unlink(fresh.c_str());
    }
    std::mutex mutex_;
    std::optional<helperChild> prepared_;
    std::optional<work> next_;
    UniqueFd callOff_;
    bool running_ = false;
    std::thread thread_;
};

reader& theReader() {
    static reader one;
    return one;
}

// A picture as the reading child receives it; empty when the frame is not
// one.
Picture pictureOf(const std::string& frame) {
    frameReader in(frame);
    int width = int(in.u32()), height = int(in.u32());
    if (width <= 0 || height <= 0 || long(width) * height > largestRead) return Picture::make(0, 0);
    std::string_view pixels = in.raw(std::size_t(width) * std::size_t(height) * 4);
    if (!in.ok()) return Picture::make(0, 0);
    Picture picture = Picture::make(width, height);
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.row(y), pixels.data() + std::size_t(y) * picture.stride(),
                    picture.stride());
    return picture;
}

// The reading child: loads the engine, says whether it is ready, reads the
// pictures it is given and answers with their texts.
int serveReading(int fd) {
    auto ready = textEngineReady();
    frameWriter hello;
    hello.u32(ready ? 1 : 0).text(ready ? "" : ready.error().message);
    if (!sendFrame(fd, hello.bytes()) || !ready) return 0;
    auto count = receiveFrame(fd);
    if (!count) return 0;
    frameReader countIn(*count);
    const std::uint32_t pieces = countIn.u32();
    if (!countIn.ok()) return 0;
    std::vector<Picture> pictures;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        auto frame = receiveFrame(fd);
        if (!frame) return 0;
        pictures.push_back(pictureOf(*frame));
    }
    // Lowest priority for the reading and the engine's own helpers, which
    // inherit it; the loading before was at the program's, since the text
    // waits for it.
    ::setpriority(PRIO_PROCESS, 0, 19);
    // Each picture has the budget of a single shot's, but all of them
    // together only the clock's limit, past which the program stops
    // waiting for the answer.
    const auto clockEnd = std::chrono::steady_clock::now() + readingClockLimit;
    std::vector<std::string> texts;
    for (Picture& picture : pictures) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            clockEnd - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            texts.emplace_back();
            continue;
        }
        auto text = readPictureText(picture, readingBudget, nullptr, left);
        if (!text) {
            frameWriter out;
            out.u32(0).text(text.error().message);
            (void)sendFrame(fd, out.bytes());
            return 0;
        }
        texts.push_back(std::move(*text));
        picture = Picture::make(0, 0);
    }
    frameWriter out;
    out.u32(1).text("");
    for (const std::string& text : texts) out.text(text);
    (void)sendFrame(fd, out.bytes());
    return 0;
}

// Serves the role before main when this process was started as the reader.
[[gnu::constructor]] void readerEntry(int argc, char** argv, char**) {
    if (argc < 1 || !argv[0] || std::string_view(argv[0]) != textReaderRole) return;
    ::_exit(enterHelperRole(argc, argv) ? serveReading(STDIN_FILENO) : 0);
}

}  // namespace

std::string textSection(std::string_view text, std::string_view heading) {
    if (text.empty()) return {};
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    std::string section = "\n";
    section += heading;
    section += "\n";
    section += fence + "\n";
    section += text;
    section += "\n" + fence + "\n";
    return section;
}

std::string withTexts(const textJob& job, const std::vector<std::string>& texts) {
    if (job.parts.size() != job.pieces.size() + 1 || texts.size() != job.pieces.size()) return {};
    std::string whole = job.parts.front();
    bool any = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string section = textSection(texts[i], job.pieces[i].heading);
        any = any || !section.empty();
        whole += section;
        whole += job.parts[i + 1];
    }
    return any ? whole : std::string();
}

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
    const engine& e = *loadEngine();
    greyPicture grey = toGrey(picture);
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
            stopWhen stop{cancel, cpuTime() + budget};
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

void prepareReading() {
    theReader().prepare();
}

Result<void> readTextLater(textJob job) {
    return theReader().start(std::move(job));
}

void releaseReading() {
    theReader().release();
}

void finishReading(bool dropUnderWay) {
    theReader().finish(dropUnderWay);
}

}  // namespace peekaroo

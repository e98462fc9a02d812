// The program's side of a reading: the child prepared at the freeze, the
// job handed to it after the shot, and shot.md replaced whole with the text.
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/helper.hpp"
#include "core/report.hpp"
#include "core/unique_fd.hpp"
#include "ocr/limits.hpp"
#include "ocr/ocr.hpp"

namespace peekaroo {
namespace {

// Rows past this are not read: the child gets only what it will read.
Picture readablePart(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0) return Picture::make(0, 0);
    return picture.part({0, 0, picture.width, int(std::min<long>(picture.height, largestRead / picture.width))});
}

// What the reading child says after loading: ready, or why not.
Result<void> helloOf(const Result<std::string>& frame) {
    if (!frame) return std::unexpected(frame.error());
    FrameReader in(*frame);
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
    FrameReader in(*frame);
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
Result<std::vector<std::string>> readInChild(HelperChild& child, const TextJob& job, int wake) {
    FrameWriter count;
    count.u32(std::uint32_t(job.pieces.size()));
    if (auto sent = child.send(count.bytes()); !sent)
        return std::unexpected(childFailed(sent.error()));
    for (const TextPiece& piece : job.pieces) {
        Picture part = readablePart(piece.selection);
        FrameWriter out;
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

class Reader {
public:
    void prepare() {
        std::lock_guard lock(mutex_);
        if (prepared_) return;
        if (auto child = HelperChild::start(textReaderRole)) prepared_ = std::move(*child);
    }
    void release() {
        std::optional<HelperChild> unused;
        std::lock_guard lock(mutex_);
        unused.swap(prepared_);
    }
    Result<void> start(TextJob job) {
        std::optional<HelperChild> child;
        {
            std::lock_guard lock(mutex_);
            child.swap(prepared_);
        }
        if (!child) {
            auto started = HelperChild::start(textReaderRole);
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
    ~Reader() { finish(true); }

private:
    struct Work {
        TextJob job;
        HelperChild child;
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
            Work now = std::move(*next_);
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
    void runJob(const TextJob& job, HelperChild& child, int wake) {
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
        if (!writeWholeFile(fresh, whole, LinkAtPath::refuse)) return;
        if (::rename(fresh.c_str(), job.shotPath.c_str()) != 0) ::unlink(fresh.c_str());
    }
    std::mutex mutex_;
    std::optional<HelperChild> prepared_;
    std::optional<Work> next_;
    UniqueFd callOff_;
    bool running_ = false;
    std::thread thread_;
};

Reader& theReader() {
    static Reader one;
    return one;
}

}  // namespace

void prepareReading() {
    theReader().prepare();
}

Result<void> readTextLater(TextJob job) {
    return theReader().start(std::move(job));
}

void releaseReading() {
    theReader().release();
}

void finishReading(bool dropUnderWay) {
    theReader().finish(dropUnderWay);
}

}  // namespace peekaroo

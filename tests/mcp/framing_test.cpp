// The line framing, base64 and the version negotiation, as tables.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "mcp/framing.hpp"
#include "mcp/pictures.hpp"
#include "mcp/server.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::mcp;

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;  // written one by one
    std::vector<std::string> events;  // "L:text", "TOO LONG", "END"
};

// Feeds the chunks into a pipe from a second thread and turns what LineReader gives back into
// strings a table can compare. The thread owns the write end, so it closes when the thread is
// done, and that close is what makes the loop below end. The writer is declared after readEnd and
// so is joined before the read end closes.
std::vector<std::string> readAll(const std::vector<std::string>& chunks, std::size_t limit) {
    int fds[2];
    // EXPECT, since ASSERT returns without a value and cannot stand in a function that returns a
    // vector.
    EXPECT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    std::jthread writer([w = UniqueFd(fds[1]), chunks] {
        for (const std::string& chunk : chunks) {
            ASSERT_EQ(writeAll(w.get(), chunk), 0);
            // Gives the reader a chance to see the chunks apart. The expected events hold even if
            // the pipe joins them.
            std::this_thread::yield();
        }
    });
    LineReader reader(readEnd.get(), limit);
    std::vector<std::string> events;
    for (;;) {
        auto event = reader.next();
        if (event.what == LineReader::Kind::end) {
            events.push_back("END");
            return events;
        }
        events.push_back(event.what == LineReader::Kind::tooLong ? "TOO LONG" : "L:" + event.text);
    }
}

TEST(LineFraming, SplitsBoundsAndRecovers) {
    const std::string big(40, 'x');
    const std::vector<FramingCase> cases = {
        {"empty input", {}, {"END"}},
        {"two lines in one chunk", {"a\nb\n"}, {"L:a", "L:b", "END"}},
        {"a line in pieces", {"ab", "c", "d\n"}, {"L:abcd", "END"}},
        {"CR LF ends", {"a\r\nb\r\n"}, {"L:a", "L:b", "END"}},
        {"last line without a line feed", {"a\nb"}, {"L:a", "L:b", "END"}},
        {"empty lines kept for the caller", {"\n\n"}, {"L:", "L:", "END"}},
        {"at the limit", {std::string(16, 'y') + "\n"}, {"L:" + std::string(16, 'y'), "END"}},
        {"over the limit in one chunk", {big + "\nnext\n"}, {"TOO LONG", "L:next", "END"}},
        {"over the limit in pieces, told once",
         {big, big, big, "\nnext\n"},
         {"TOO LONG", "L:next", "END"}},
        {"over the limit up to the end", {big}, {"TOO LONG", "END"}},
    };
    // With a limit of 16, sixteen bytes and a line feed still pass, so the line feed does not
    // count. Three chunks of 40 bytes make one line of 120 and must give a single TOO LONG.
    for (const FramingCase& c : cases) EXPECT_EQ(readAll(c.chunks, 16), c.events) << c.name;
}

TEST(Base64, EncodesAsRfc4648) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    // In the last row the explicit length 3 keeps the zero byte: ff fe 00 splits into 63, 63, 56,
    // 0, which is "//4A". The expected text names a failing row, as the bytes may not be
    // printable.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text) << text;
}

TEST(Negotiation, AnswersTheClientsVersionOrTheNewest) {
    // The asked side is Json so that a number and null can be rows too: what is not a supported
    // version string gets the newest one, not an error.
    const std::pair<Json, std::string> cases[] = {
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2025-11-25"}, {"", "2025-11-25"},           {20250618, "2025-11-25"},
        {nullptr, "2025-11-25"},
    };
    for (const auto& [asked, answered] : cases)
        EXPECT_EQ(negotiatedVersion(asked), answered) << asked;
    Json result = initializeResult({{"protocolVersion", "2025-06-18"}}, "1.2.3");
    EXPECT_EQ(result["serverInfo"]["name"], "peekaroo");
    EXPECT_EQ(result["serverInfo"]["version"], "1.2.3");
    // Compares the whole object, so announcing a further capability fails here.
    EXPECT_EQ(result["capabilities"], Json({{"tools", Json::object()}}));
    EXPECT_TRUE(result["instructions"].is_string());
}

TEST(Messages, BrokenUtf8FromOutsideStillMakesOneWholeLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    MessageOutput out(writeEnd.get());
    // Sending and reading share one thread; that works because this short message fits in the
    // pipe's buffer.
    ASSERT_TRUE(out.send(resultMessage(1, {{"text", "title \xff\xfe end"}})));
    char buffer[256];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string line(buffer, std::size_t(n));
    ASSERT_EQ(line.back(), '\n');
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, which the next line checks.
    Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    // EF BF BD is U+FFFD in UTF-8. Each of the two bad bytes becomes one of its own.
    EXPECT_EQ(parsed["result"]["text"], "title \xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace

// The extension bindings against the wire itself: a real libwayland client on
// one end of a socket pair, and the test playing the compositor byte by byte
// on the other, so every request's encoding and every event's decoding is
// seen exactly as a compositor would see it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wlproto/layershell/layershell.hpp"

namespace {

using namespace peekaroo::wlproto;

// Plays both ends of a Wayland connection on one thread: requests made through the bindings are
// flushed by libwayland and read back as raw messages, and events are built from words and
// strings, queued, and written for libwayland to dispatch. The base fixture sets up the socket
// pair and the registry, and the derived one binds a layer shell and makes a layer surface on it.
// Requests come off the socket in the order they were made, so one left unread turns up in the
// next check. Events must be flushed before a dispatch, which would otherwise block with nobody
// left to write.
struct Message {
    std::uint32_t id = 0;
    std::uint16_t opcode = 0;
    std::vector<std::uint8_t> body;  // the arguments, without the header

    // Views the body as 32-bit words in the machine's own byte order, which is the order the wire
    // uses. The empty case is skipped because data() may then be null, which memcpy must not be
    // given.
    std::vector<std::uint32_t> words() const {
        std::vector<std::uint32_t> w(body.size() / 4);
        if (!w.empty()) std::memcpy(w.data(), body.data(), w.size() * 4);
        return w;
    }
};

// Arguments of a message as they go on the wire.
class Args {
public:
    // Also serves for object ids, which travel as plain 32-bit words.
    Args& u(std::uint32_t v) {
        put(v);
        return *this;
    }
    // The length counts the closing zero but not the padding. "wl_output" is written as 10, then 9
    // letters, the zero and 2 bytes of padding, 16 bytes together. Padding goes by the size of the
    // whole buffer, which works because each argument before it ended on a multiple of four.
    Args& s(const std::string& text) {
        put(std::uint32_t(text.size() + 1));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        while (bytes_.size() % 4) bytes_.push_back(0);
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void put(std::uint32_t v) {
        auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes_.insert(bytes_.end(), p, p + 4);
    }
    std::vector<std::uint8_t> bytes_;
};

// The compositor's end of the connection, spoken by hand.
class FakeServer {
public:
    // Takes over the descriptor and closes it in the destructor; a copy would close it a second
    // time, hence the deleted copies below.
    explicit FakeServer(int fd) : fd_(fd) {}
    ~FakeServer() { ::close(fd_); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Only queues the event; nothing reaches the client until flush().
    void send(std::uint32_t id, std::uint16_t opcode, const Args& args = {}) {
        std::vector<std::uint8_t> out = header(id, opcode, args.bytes().size());
        out.insert(out.end(), args.bytes().begin(), args.bytes().end());
        queued_.insert(queued_.end(), out.begin(), out.end());
    }
    // Writes everything queued in one go, so the client reads the events
    // together and has to keep them apart itself.
    void flush() {
        // A write may take just part of the bytes, so the loop goes on from where the last one
        // stopped.
        std::size_t done = 0;
        while (done < queued_.size()) {
            ssize_t n = ::write(fd_, queued_.data() + done, queued_.size() - done);
            // ASSERT_GT leaves the function at once, which is why flush() has to return void; the
            // queue is then not cleared.
            ASSERT_GT(n, 0);
            done += std::size_t(n);
        }
        queued_.clear();
    }

    // The next request, or a message with id 0 when none comes in time.
    Message read() {
        Message m;
        std::uint8_t head[8];
        if (!readExactly(head, 8)) return m;
        std::uint32_t word[2];
        std::memcpy(word, head, 8);
        // The second header word holds the opcode in its low half and the size of the whole
        // message, header included, in its high half. A set_anchor request is 8 + 4 = 12 bytes
        // with opcode 1, so its word is 0x000c0001.
        m.id = word[0];
        m.opcode = std::uint16_t(word[1] & 0xffff);
        std::size_t size = word[1] >> 16;
        // A size below the header's own 8 bytes would wrap around in the subtraction that follows.
        if (size < 8) return Message{};
        m.body.resize(size - 8);
        if (!m.body.empty() && !readExactly(m.body.data(), m.body.size())) return Message{};
        return m;
    }

    // Polls without waiting, so it tells something only after the client has flushed. A closed
    // client end also counts as pending.
    bool nothingPending() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    static std::vector<std::uint8_t> header(std::uint32_t id, std::uint16_t opcode,
                                            std::size_t argBytes) {
        // The reverse of what read() takes apart. Announcing "wl_output" carries 4 + 16 + 4 = 24
        // bytes of arguments, so the size is 32 and the word is 0x00200000 with opcode 0.
        std::uint32_t word[2] = {id, std::uint32_t((8 + argBytes) << 16) | opcode};
        std::vector<std::uint8_t> out(8);
        std::memcpy(out.data(), word, 8);
        return out;
    }
    bool readExactly(std::uint8_t* into, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            pollfd p{fd_, POLLIN, 0};
            // The two seconds start afresh for each piece, so they limit a silence and not the
            // whole read.
            if (::poll(&p, 1, 2000) <= 0) return false;
            ssize_t n = ::read(fd_, into + done, count - done);
            // Zero means the client closed its end; an error ends the read the same way.
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    int fd_;
    std::vector<std::uint8_t> queued_;
};

struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    // data is the fixture's globals_, given when the listener was added. The name is copied into a
    // std::string because libwayland's pointer is good only during the call.
    static_cast<std::vector<Global>*>(data)->push_back({name, interface, version});
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {
    .global = onGlobal,
    .global_remove = onGlobalRemove,
};

// A client connected to a FakeServer, with its registry already made (id 2).
class WlprotoWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Each end gets one owner: the server closes fds[1], and the display takes fds[0] and
        // closes it on disconnect.
        server_ = std::make_unique<FakeServer>(fds[1]);
        display_ = wl_display_connect_to_fd(fds[0]);
        ASSERT_NE(display_, nullptr);
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, &globals_);
        // Reading get_registry off the socket here lets the later checks start with their own
        // requests.
        Message get = flushAndRead();
        ASSERT_EQ(get.id, 1u);      // wl_display
        ASSERT_EQ(get.opcode, 1u);  // get_registry
        ASSERT_EQ(get.words(), std::vector<std::uint32_t>{registryId()});
    }
    // Proxies go before the display they belong to. GoogleTest calls this even when SetUp failed
    // halfway, hence the null checks.
    void TearDown() override {
        for (wl_proxy* p : extra_) wl_proxy_destroy(p);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    // Takes one message per call; if the flush wrote several, the others wait in the socket for
    // the next read.
    Message flushAndRead() {
        wl_display_flush(display_);
        return server_->read();
    }

    // The compositor announces a global; the client's listener sees it.
    Global announce(std::uint32_t name, const std::string& interface, std::uint32_t version) {
        // Opcode 0 of wl_registry is the global event: name, interface, version.
        server_->send(registryId(), 0, Args().u(name).s(interface).u(version));
        server_->flush();
        EXPECT_GE(wl_display_dispatch(display_), 0);
        EXPECT_FALSE(globals_.empty());
        // If nothing arrived, an empty Global stands in for back(), which must not be called on an
        // empty vector.
        return globals_.empty() ? Global{} : globals_.back();
    }

    std::uint32_t registryId() const {
        return wl_proxy_get_id(reinterpret_cast<wl_proxy*>(registry_));
    }

    // A core object the bindings take as an argument, bound through the
    // registry like the program does; the bind request is read off the wire.
    template <class T>
    T* bindCore(const wl_interface* interface, std::uint32_t name) {
        // Bound at version 1 whatever was announced.
        auto* object = static_cast<T*>(wl_registry_bind(registry_, name, interface, 1));
        extra_.push_back(reinterpret_cast<wl_proxy*>(object));
        Message bind = flushAndRead();
        EXPECT_EQ(bind.opcode, 0u);
        return object;
    }

    // Sends the queued events and lets libwayland hand them out.
    int deliver() {
        // Returns the number of events handed out, or -1 when the connection failed.
        server_->flush();
        return wl_display_dispatch(display_);
    }

    std::unique_ptr<FakeServer> server_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::vector<Global> globals_;
    std::vector<wl_proxy*> extra_;
};

// Records every event in the order the handlers saw them.
struct Recorder : ZwlrLayerSurfaceV1ConfigureHandler, ZwlrLayerSurfaceV1ClosedHandler {
    std::vector<std::string> seen;

    void HandleZwlrLayerSurfaceV1Configure(ZwlrLayerSurfaceV1ConfigureEvent e) override {
        // Serial, width and height in that order, so "configure 41 1280 720" checks the order of
        // decoding as well as the values.
        seen.push_back("configure " + std::to_string(e.Serial) + " " + std::to_string(e.Width) +
                       " " + std::to_string(e.Height));
    }
    void HandleZwlrLayerSurfaceV1Closed(ZwlrLayerSurfaceV1ClosedEvent) override {
        seen.push_back("closed");
    }
};

// A layer shell (bound at 4 from an advertised 5), an output and a surface.
class WlprotoLayerShellTest : public WlprotoWireTest {
protected:
    void SetUp() override {
        WlprotoWireTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so without this check the
        // code below would run on a null display.
        if (HasFatalFailure()) return;
        Global out = announce(1, "wl_output", 2);
        output_ = bindCore<wl_output>(&wl_output_interface, out.name);
        Global comp = announce(2, "wl_compositor", 4);
        compositor_ = bindCore<wl_compositor>(&wl_compositor_interface, comp.name);
        surface_ = wl_compositor_create_surface(compositor_);
        extra_.push_back(reinterpret_cast<wl_proxy*>(surface_));
        // Takes create_surface off the socket, as the read after the shell's bind does with that
        // request.
        flushAndRead();
        Global shell = announce(3, "zwlr_layer_shell_v1", 5);
        shell_ = bindZwlrLayerShellV1(display_, registry_, shell.name, shell.version).object;
        ASSERT_TRUE(shell_);
        flushAndRead();
        // This request is not read here: the first flushAndRead() of each test picks it up.
        auto made = shell_->GetLayerSurface(surface_, output_, 3, "peekaroo");
        ASSERT_TRUE(made.object);
        ASSERT_TRUE(made.sent.has_value());
        layer_ = std::move(made.object);
    }
    void TearDown() override {
        // The wrappers must let go of their proxies while the display is still connected, and the
        // base TearDown disconnects it.
        layer_.reset();
        shell_.reset();
        WlprotoWireTest::TearDown();
    }

    // These three are plain pointers; extra_ holds them too and has them destroyed.
    wl_output* output_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_surface* surface_ = nullptr;
    std::unique_ptr<ZwlrLayerShellV1> shell_;
    std::unique_ptr<ZwlrLayerSurfaceV1> layer_;
};

TEST_F(WlprotoLayerShellTest, RequestsEncodeExactly) {
    // The shell was advertised at 5 and is held to 4; the layer surface takes its version from the
    // shell that made it.
    EXPECT_EQ(shell_->version(), 4u);
    EXPECT_EQ(layer_->version(), 4u);
    Message m = flushAndRead();
    EXPECT_EQ(m.id, shell_->id());
    EXPECT_EQ(m.opcode, 0u);
    // The order on the wire is the new object's id, the surface, the output, the layer and then
    // the namespace.
    std::vector<std::uint8_t> expected =
        Args()
            .u(layer_->id())
            .u(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface_)))
            .u(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(output_)))
            .u(3)
            .bytes();
    // Written out byte by byte so that the string's encoding is checked independently of Args::s:
    // the length 9 counts the zero after the eight letters, and three bytes of padding follow.
    const std::uint8_t nameSpace[] = {9,   0,   0,   0,   'p', 'e', 'e', 'k',
                                      'a', 'r', 'o', 'o', 0,   0,   0,   0};
    expected.insert(expected.end(), std::begin(nameSpace), std::end(nameSpace));
    EXPECT_EQ(m.body, expected);

    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        peekaroo::Result<void> (*send)(ZwlrLayerSurfaceV1&);
        std::uint16_t opcode;
        std::vector<std::uint32_t> words;
    };
    // The -1 must arrive as its two's complement bits, 0xffffffff, and the serial 0xfedcba98 has
    // its top bit set to show that it passes through unchanged. Destroy comes last because it ends
    // the object the other requests are sent to.
    const Case cases[] = {
        {"set_anchor", [](ZwlrLayerSurfaceV1& l) { return l.SetAnchor(15); }, 1, {15}},
        {"set_exclusive_zone",
         [](ZwlrLayerSurfaceV1& l) { return l.SetExclusiveZone(-1); },
         2,
         {0xffffffffu}},
        {"set_keyboard_interactivity",
         [](ZwlrLayerSurfaceV1& l) { return l.SetKeyboardInteractivity(1); },
         4,
         {1}},
        {"set_size", [](ZwlrLayerSurfaceV1& l) { return l.SetSize(1920, 1080); }, 0, {1920, 1080}},
        {"ack_configure",
         [](ZwlrLayerSurfaceV1& l) { return l.AckConfigure(0xfedcba98u); },
         6,
         {0xfedcba98u}},
        {"destroy", [](ZwlrLayerSurfaceV1& l) { return l.Destroy(); }, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send(*layer_).has_value());
        m = flushAndRead();
        EXPECT_EQ(m.id, layer_->id());
        EXPECT_EQ(m.opcode, c.opcode);
        EXPECT_EQ(m.words(), c.words);
    }
    // No call may have written more than the one request read for it.
    EXPECT_TRUE(server_->nothingPending());
}

TEST_F(WlprotoLayerShellTest, ConfigureAndClosedReachTheirHandlers) {
    // Takes the get_layer_surface left over from SetUp off the socket.
    flushAndRead();
    Recorder a, b;
    // Adding the same handler twice must count once and a null one not at all, so both lists hold
    // one entry. A double entry would also show up below as repeated lines in a.seen.
    layer_->AddConfigureHandler(&a);
    layer_->AddConfigureHandler(&a);
    layer_->AddConfigureHandler(nullptr);
    layer_->AddClosedHandler(&b);
    layer_->AddClosedHandler(nullptr);
    EXPECT_EQ(layer_->privateZwlrLayerSurfaceV1Configures.size(), 1u);
    EXPECT_EQ(layer_->privateZwlrLayerSurfaceV1Closeds.size(), 1u);
    // Opcode 0 is configure and 1 is closed. The three go out in one write and a single dispatch
    // has to hand them out, with the two configures kept apart and in order.
    server_->send(layer_->id(), 0, Args().u(41).u(1280).u(720));
    server_->send(layer_->id(), 0, Args().u(42).u(0).u(0));
    server_->send(layer_->id(), 1);
    ASSERT_GE(deliver(), 0);
    EXPECT_EQ(a.seen, (std::vector<std::string>{"configure 41 1280 720", "configure 42 0 0"}));
    EXPECT_EQ(b.seen, std::vector<std::string>{"closed"});

    // Calls the dispatcher directly with an opcode the object has no event for; the null message
    // and arguments must then not be touched.
    layer_->Dispatch(5, nullptr, nullptr);
    // A configure with two arguments where the event has three. It has to be dropped before a
    // third is read, as the array holds just two, so the count of seen events stays at 2.
    wl_message shortConfigure = {"configure", "uu", nullptr};
    wl_argument two[2] = {};
    layer_->Dispatch(0, &shortConfigure, two);
    EXPECT_EQ(a.seen.size(), 2u);
}

}  // namespace

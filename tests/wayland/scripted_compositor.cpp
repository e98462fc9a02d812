/*
 * Runs a small Wayland compositor on a thread of its own, offers the globals its options ask for,
 * and keeps Records of what a client asked, for a test to read from another thread. Requests
 * arrive through libwayland, reach one Object per resource by opcode or typed handler, and write
 * their outcome into Core's records under its mutex. A commit that shows an overlay starts the
 * input script, which then advances on further commits, surface destructions and timers. Other
 * threads get at Core's state by posting tasks through an eventfd; the records alone are read
 * directly.
 */
#include "scripted_compositor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-layer-shell-unstable-v1-server-protocol.h"
#include "wlr-screencopy-unstable-v1-server-protocol.h"

// The xdg-shell interface tables of the generated private code; the wlr ones
// come with their server headers.
extern "C" {
// No typed send functions or opcode names are included for these, so the code below reads their
// requests and posts their events by bare number, in the order the protocol declares them.
extern const wl_interface xdg_wm_base_interface;
extern const wl_interface zxdg_output_manager_v1_interface;
extern const wl_interface zxdg_output_v1_interface;
extern const wl_interface xdg_positioner_interface;
extern const wl_interface xdg_surface_interface;
extern const wl_interface xdg_toplevel_interface;
extern const wl_interface wp_viewporter_interface;
extern const wl_interface wp_viewport_interface;
}

namespace wayland_testing {

// A drag through n points gives 2n + 3 steps: one point (10, 20) becomes enter, press, motion,
// waitCommit, release. The enter step carries the start position, so the press needs none.
std::vector<InputStep> dragScript(double x0, double y0,
                                  const std::vector<std::pair<double, double>>& through) {
    std::vector<InputStep> steps = {{InputStep::enter, x0, y0},
                                    {InputStep::press, 0, 0, buttonLeft}};
    for (auto [x, y] : through) {
        steps.push_back({InputStep::motion, x, y});
        // Holds the script until the client has committed again, so that each motion is answered
        // by a drawing before the next one, or the release, is sent.
        steps.push_back({InputStep::waitCommit});
    }
    steps.push_back({InputStep::release, 0, 0, buttonLeft});
    return steps;
}

namespace {


struct Core;

// Every resource's user data: one object per protocol object, deleted with
// its resource. Others refer to it through Ref, which notices the deletion.
struct Object {
    // core and resource are filled in by place() after the constructor has run, so a derived
    // type's constructor cannot use them, nor id(), version() or client().
    Core* core = nullptr;
    wl_resource* resource = nullptr;
    // Nothing reads the number. The object is the one owner, so the token expires exactly when the
    // object is deleted, and that is what a Ref tests.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    virtual ~Object() = default;
    virtual void request(std::uint32_t, wl_argument*) {}
    std::uint32_t id() const { return wl_resource_get_id(resource); }
    std::uint32_t version() const { return std::uint32_t(wl_resource_get_version(resource)); }
    wl_client* client() const { return wl_resource_get_client(resource); }
    // No member may be touched once this returns. A caller that still needs something copies it
    // first, as Surface::request does with core and overlayOutput.
    void destroy() { wl_resource_destroy(resource); }  // deletes this
};

// A pointer that does not own. It holds nothing alive between get() and the use of the result, so
// both belong on the compositor's thread, with nothing in between that could destroy the resource.
template <class T>
class Ref {
public:
    Ref() = default;
    // A null object leaves the token empty, and an empty weak_ptr counts as expired: get() gives
    // null alike for a default Ref, one made from null and one whose object was deleted.
    Ref(T* object) : p_(object), token_(object ? object->token : nullptr) {}
    T* get() const { return token_.expired() ? nullptr : p_; }

private:
    T* p_ = nullptr;
    std::weak_ptr<int> token_;
};

// Takes the requests of every object made by create(): libwayland hands over the opcode and the
// unpacked arguments, and the virtual request() picks the case. The request may delete the object,
// so nothing here touches it afterwards.
int dispatchObject(const void*, void* target, std::uint32_t opcode, const wl_message*,
                   wl_argument* args) {
    auto* resource = static_cast<wl_resource*>(target);
    static_cast<Object*>(wl_resource_get_user_data(resource))->request(opcode, args);
    return 0;
}

// Runs whenever the resource goes, by a destroy request or because the client disconnected. Logic
// that must run only for a request, such as overlayGone, therefore sits in the request handlers
// and not in destructors.
void destroyObject(wl_resource* resource) {
    delete static_cast<Object*>(wl_resource_get_user_data(resource));
}

// For object arguments of dispatched requests, which arrive as wl_object, the start of the
// wl_resource. Null for a null argument and, through dynamic_cast, for an object of another type.
template <class T>
T* objectOf(wl_object* object) {
    if (!object) return nullptr;
    auto* resource = reinterpret_cast<wl_resource*>(object);
    return dynamic_cast<T*>(static_cast<Object*>(wl_resource_get_user_data(resource)));
}

// A new object of the client's behind a fresh resource, or null (the client
// told) when there is no memory for one.
template <class T, class... A>
T* place(Core* core, wl_client* client, const wl_interface* interface, std::uint32_t version,
         std::uint32_t id, A&&... args) {
    wl_resource* resource = wl_resource_create(client, interface, int(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return nullptr;
    }
    // The user data is later cast from void pointer straight to Object, which holds while Object
    // is the first and only base of T.
    T* object = new T(std::forward<A>(args)...);
    object->core = core;
    object->resource = resource;
    return object;
}

// Used for interfaces handled by opcode. Hands the resource its dispatcher and destroyObject
// together, so from here on the object lives exactly as long as the resource.
template <class T, class... A>
T* create(Core* core, wl_client* client, const wl_interface* interface, std::uint32_t version,
          std::uint32_t id, A&&... args) {
    T* object = place<T>(core, client, interface, version, id, std::forward<A>(args)...);
    if (object)
        wl_resource_set_dispatcher(object->resource, dispatchObject, object, object,
                                   destroyObject);
    return object;
}

// The same for an interface whose requests the generated server header
// types: `requests` is its table of handlers, which find the object as the
// resource's user data.
template <class T, class... A>
T* serve(Core* core, wl_client* client, const wl_interface* interface, std::uint32_t version,
         std::uint32_t id, const void* requests, A&&... args) {
    T* object = place<T>(core, client, interface, version, id, std::forward<A>(args)...);
    if (object) wl_resource_set_implementation(object->resource, requests, object, destroyObject);
    return object;
}

// The same lookup for the typed handlers, which receive wl_resource. Null is a normal input: a
// client may leave out the output of a layer surface, for example.
template <class T>
T* objectOf(wl_resource* resource) {
    if (!resource) return nullptr;
    return dynamic_cast<T*>(static_cast<Object*>(wl_resource_get_user_data(resource)));
}

// One mapping of a client's shared memory. The pool and the buffers cut from it share it, so it is
// unmapped when the last of them lets go.
struct PoolMemory {
    void* data = MAP_FAILED;
    std::size_t size = 0;
    PoolMemory(int fd, std::size_t bytes) : size(bytes) {
        // Writable because a screencopy frame is painted into the client's buffer. A size of 0 is
        // not mapped at all and leaves ok() false.
        if (bytes > 0) data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ~PoolMemory() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
    PoolMemory(const PoolMemory&) = delete;
    PoolMemory& operator=(const PoolMemory&) = delete;
    bool ok() const { return data != MAP_FAILED; }
};

// Keeps the numbers of create_buffer as they came. They are not checked at creation but in
// pixels(), each time the memory is wanted.
struct Buffer : Object {
    std::shared_ptr<PoolMemory> memory;
    std::int32_t offset = 0, width = 0, height = 0, stride = 0;
    std::uint32_t format = 0;

    // The first pixel, or null when the described picture does not fit the mapping. At 4 bytes a
    // pixel, 1920x1080 with stride 7680 and offset 0 needs a pool of at least 8294400 bytes; with
    // a stride of 7000 it is refused whatever the pool's size.
    std::uint8_t* pixels() const {
        if (offset < 0 || width <= 0 || height <= 0 || stride < width * 4) return nullptr;
        if (std::size_t(offset) + std::size_t(stride) * std::size_t(height) > memory->size)
            return nullptr;
        return static_cast<std::uint8_t*>(memory->data) + offset;
    }
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};

struct Pool : Object {
    // Owned by the pool and kept open after mapping, because a resize maps the same descriptor
    // again.
    int fd = -1;
    std::shared_ptr<PoolMemory> memory;
    ~Pool() override { ::close(fd); }
    void request(std::uint32_t opcode, wl_argument* args) override;
};

// Has no requests. The compositor ends it itself: done is sent, then the resource is destroyed.
struct Callback : Object {};

struct LayerSurface;
struct XdgSurface;
struct Output;

struct Surface : Object {
    // attach sets pending; commit moves it to current. As Refs both turn null when the client
    // destroys the buffer, so a buffer destroyed before the commit counts as none.
    Ref<Buffer> pending, current;
    // Tells a commit after attach(null), which takes the picture away, from a commit with no
    // attach at all, which leaves current as it is.
    bool attached = false;
    std::vector<Rect> damage, damageBuffer;
    std::int32_t scale = 1;
    std::int32_t transform = 0;
    // Callbacks asked for since the last commit. They are answered, handed to the frame clock or
    // dropped when the next commit comes.
    std::vector<Ref<Callback>> frames;
    Ref<LayerSurface> layer;
    Ref<XdgSurface> xdg;
    int overlayOutput = -1;  // the output whose overlay this surface became
    std::set<int> onOutputs;  // the outputs it was told it entered
    void request(std::uint32_t opcode, wl_argument* args) override;
    void commit();
};

// One client's binding of an output, not the output itself: a client that binds twice has two of
// these with the same index into the options.
struct Output : Object {
    int index = 0;
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};

// Opcode 0, set_cursor, is ignored; 1 is release.
struct Pointer : Object {
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 1) destroy();
    }
};
struct Keyboard : Object {
    // Whether this keyboard has been sent an enter without a leave since. It keeps a second enter
    // step from sending another enter, and closeLayer from sending a leave that has no enter.
    bool entered = false;
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};
struct Touch : Object {
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 1) destroy();
    }
};

struct LayerSurface : Object {
    // Index into Records::layers. Records are appended and marked destroyed but not erased, so the
    // index stays right for the object's whole life.
    std::size_t record = 0;
    Ref<Surface> surface;
    int output = 0;
    bool configured = false;
};

struct Toplevel;
struct XdgSurface : Object {
    Ref<Surface> surface;
    Ref<Toplevel> toplevel;
    // Set by the first configure, so that later commits do not send another one.
    bool configured = false;
    void request(std::uint32_t opcode, wl_argument* args) override;
};

struct Toplevel : Object {
    std::size_t record = 0;
    int output = 0;
    Ref<XdgSurface> xdg;
    void request(std::uint32_t opcode, wl_argument* args) override;
};

struct Positioner : Object {
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};

struct Frame : Object {
    int output = 0;
    void copy(wl_resource* buffer);
};

struct DataSource : Object {
    // Grows with each offer request. DataDevice copies the list into the records at set_selection,
    // so mime types offered after that do not show there.
    std::vector<std::string> mimes;
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0 && args[0].s) mimes.emplace_back(args[0].s);
        if (opcode == 1) destroy();
    }
};

struct DataDevice : Object {
    void request(std::uint32_t opcode, wl_argument* args) override;
};

enum class GlobalKind {
    compositor, shm, seat, output, wmBase, layerShell, screencopy, ddm, xdgOutputs,
    subcompositor, viewporter, virtualKeyboards
};

// What bindGlobal gets as its data pointer: which interface was bound and, for an output, which
// one.
struct GlobalData {
    Core* core;
    GlobalKind kind;
    int output = 0;
};

// Everything that lives on the compositor's thread.
struct Core {
    CompositorOptions options;
    wl_display* display = nullptr;
    std::deque<wl_interface> raised;  // interface tables with a higher version
    // A deque, because libwayland keeps the address of an entry for the life of its global and
    // push_back on a deque does not move the entries already there.
    std::deque<GlobalData> globals;

    // The records are read by test threads. The other members belong to the compositor's thread
    // once it runs, and have no lock.
    mutable std::mutex mu;  // guards records
    Records records;

    std::vector<Ref<Pointer>> pointers;
    std::vector<Ref<Keyboard>> keyboards;
    Ref<DataSource> selection;
    std::uint32_t serial = 0;
    std::uint32_t time = 1000;

    // The script stands at step. It has not started, is stopped at a waitCommit (waitingCommit), a
    // waitGone (waitingGone of 0 or more) or a pause (pauseClock armed), or is done. Whoever wakes
    // it from a wait must leave step past the step that waited.
    bool scriptStarted = false;
    bool scriptDone = false;
    bool waitingCommit = false;
    wl_event_source* pauseClock = nullptr;
    std::vector<Ref<Callback>> dueFrames;  // answered by the frame clock
    wl_event_source* frameClock = nullptr;
    int waitingGone = -1;  // the output whose overlay surface the script waits to see go
    std::size_t step = 0;
    Ref<Surface> target;
    Ref<Surface> pointerFocus, keyboardFocus;  // the surfaces the input script entered

    std::map<int, wl_global*> outputGlobals;
    std::set<int> pulled;        // outputs pulled out
    std::set<int> overlaysGone;  // outputs whose overlay surface the client destroyed
    std::vector<Ref<Output>> boundOutputs;
    std::vector<Ref<Surface>> shownSurfaces;  // overlays told which output they are on
    std::vector<Ref<LayerSurface>> layerSurfaces;

    // The change runs with the mutex held, and the mutex is not recursive: it must not call
    // record, log or nextSerial itself.
    template <class F>
    void record(F change) {
        std::lock_guard lock(mu);
        change(records);
    }

    // Serials of input events. The latest is published as inputSerial, which a test can hold
    // against selectionSerial to see which event the client named. Configure events take theirs
    // from the display instead.
    std::uint32_t nextSerial() {
        ++serial;
        record([&](Records& r) { r.inputSerial = serial; });
        return serial;
    }
    // The clock in the events is not real time: it moves by timeStep at each call, so the times a
    // client sees are the same on every run.
    std::uint32_t nextTime() { return time += options.timeStep; }

    // Throws std::out_of_range for an index that has no options.
    const OutputOptions& output(int index) const { return options.outputs.at(std::size_t(index)); }

    void log(std::string entry) {
        record([&](Records& r) { r.log.push_back(std::move(entry)); });
    }
    void overlayCommitted(Surface* surface);
    // Drops the client of `surface` once the request being handled is
    // done: libwayland still uses the client inside it.
    Ref<Surface> cutting;
    void disconnectLater(Surface* surface);
    void overlayGone(int output);
    void runScript();
    void plug(const Hotplug& change);
    void closeLayer(LayerSurface* layer);
    void closeLayersOn(int output);
    void tellOutput(Surface* surface, int output, bool entered);
};

// --- core objects --------------------------------------------------------------------------

void Pool::request(std::uint32_t opcode, wl_argument* args) {
    switch (opcode) {
        case 0: {  // create_buffer(id, offset, width, height, stride, format)
            core->log("create_buffer");
            auto* buffer = create<Buffer>(core, client(), &wl_buffer_interface, 1, args[0].n);
            if (!buffer) return;
            // The buffer shares the mapping the pool has now. It keeps that one through a later
            // resize and after the pool is destroyed.
            buffer->memory = memory;
            buffer->offset = args[1].i;
            buffer->width = args[2].i;
            buffer->height = args[3].i;
            buffer->stride = args[4].i;
            buffer->format = args[5].u;
            break;
        }
        case 1:
            // Closes the pool's descriptor. Buffers made from it stay usable, since a mapping
            // outlives the descriptor it was made from.
            destroy();
            break;
        case 2: {  // resize: later buffers see the larger mapping
            // Both mappings are shared ones of the same file, so earlier buffers on the old
            // mapping and later ones on the new see the same bytes. When mapping fails, the pool
            // goes on with the old one.
            auto bigger = std::make_shared<PoolMemory>(fd, std::size_t(std::max(args[0].i, 0)));
            if (bigger->ok()) memory = std::move(bigger);
            break;
        }
    }
}

struct Shm : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode != 0) return;
        // create_pool(id, fd, size): the fd is ours to close.
        core->log("create_pool");
        int fd = args[1].h;
        // A negative size becomes 0, which is not mapped, so it ends in the same protocol error as
        // a descriptor that cannot be mapped.
        auto memory = std::make_shared<PoolMemory>(fd, std::size_t(std::max(args[2].i, 0)));
        if (!memory->ok()) {
            ::close(fd);
            // A protocol error is fatal for the client: libwayland disconnects it after this.
            wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "cannot map the pool");
            return;
        }
        auto* pool = create<Pool>(core, client(), &wl_shm_pool_interface, version(), args[0].n);
        if (!pool) {
            ::close(fd);
            return;
        }
        // From here the pool's destructor closes the descriptor; the two early returns above had
        // to do it themselves.
        pool->fd = fd;
        pool->memory = std::move(memory);
    }
};

struct Region : Object {
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};

struct Compositor : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0)
            create<Surface>(core, client(), &wl_surface_interface, version(), args[0].n);
        else if (opcode == 1)
            create<Region>(core, client(), &wl_region_interface, version(), args[0].n);
    }
};

void Surface::request(std::uint32_t opcode, wl_argument* args) {
    switch (opcode) {
        case 0: {
            // Both are copied before destroy() deletes this surface. overlayGone comes after it,
            // so a script that goes on from there already finds every Ref to the surface null.
            int output = overlayOutput;
            Core* c = core;
            destroy();
            // Left at -1 for a surface that never became an overlay, such as a cursor's, whose end
            // is not reported.
            if (output >= 0) c->overlayGone(output);
            return;
        }
        case 1:  // attach(buffer, x, y)
            // A null buffer is valid and is logged as none.
            pending = objectOf<Buffer>(args[0].o);
            core->log("attach " + std::to_string(id()) + (pending.get() ? "" : " none"));
            attached = true;
            break;
        case 2:
            core->log("damage " + std::to_string(id()));
            // Damage in surface coordinates; damage_buffer below is in buffer pixels. They are
            // kept in separate lists so that a test can tell which one the client used.
            damage.push_back({args[0].i, args[1].i, args[2].i, args[3].i});
            break;
        case 3:
            if (auto* cb = create<Callback>(core, client(), &wl_callback_interface, 1, args[0].n))
                frames.emplace_back(cb);
            break;
        case 6:
            core->log("commit " + std::to_string(id()));
            commit();
            break;
        case 7:
            // Transform and scale take effect at once and stay until set again, so a commit
            // records the values last set before it.
            transform = args[0].i;
            break;
        case 8:
            scale = args[0].i;
            // Recorded here as well as in the commits, so that a scale set without a buffer is
            // seen too.
            core->record([&](Records& r) { r.bufferScale[id()] = scale; });
            break;
        case 9:
            core->log("damage_buffer " + std::to_string(id()));
            damageBuffer.push_back({args[0].i, args[1].i, args[2].i, args[3].i});
            break;
        default:
            break;
    }
}

void sendLayerConfigure(LayerSurface* layer);
void sendXdgConfigure(XdgSurface* xdg);

// Applies what was set since the last commit. First the picture is recorded and the old buffer
// released, then the first configure is sent, then frame callbacks are dealt with, and last the
// script hears of it, since it may go on at once and send input.
void Surface::commit() {
    Buffer* shown = nullptr;
    if (attached) {
        shown = pending.get();
        if (shown) {
            Commit c;
            c.surface = id();
            c.width = shown->width;
            c.height = shown->height;
            c.format = shown->format;
            c.bufferScale = scale;
            c.bufferTransform = transform;
            c.damage = damage;
            c.damageBuffer = damageBuffer;
            // When pixels() gives null, the commit is still recorded, with its sizes but with no
            // pixels.
            if (const std::uint8_t* p = shown->pixels()) {
                // Rows are packed without the padding of the stride: a 100 pixel wide buffer with
                // stride 512 is stored as 400 bytes a row. The copy is taken before the release
                // below, after which the client may draw in the old buffer again.
                c.pixels.resize(std::size_t(shown->width) * std::size_t(shown->height) * 4);
                for (int y = 0; y < shown->height; ++y)
                    std::memcpy(c.pixels.data() + std::size_t(y) * std::size_t(shown->width) * 4,
                                p + std::size_t(y) * std::size_t(shown->stride),
                                std::size_t(shown->width) * 4);
            }
            core->record([&](Records& r) { r.commits.push_back(std::move(c)); });
        }
        // The buffer shown until now goes back to the client.
        Buffer* old = current.get();
        // Attaching the buffer already on show gets no release, as it stays in use.
        if (old && old != shown) wl_buffer_send_release(old->resource);
        current = shown;
        attached = false;
        pending = {};
    }
    // Damage belongs to a single commit. It is cleared even when no buffer came with it, and in
    // that case is not recorded.
    damage.clear();
    damageBuffer.clear();

    // The role is given first, then a commit asks for the size: the first commit of a layer
    // surface is answered with its configure. An InputStep::reconfigure sends further ones.
    if (LayerSurface* l = layer.get(); l && !l->configured) {
        sendLayerConfigure(l);
        if (core->options.disconnectAtConfigure) core->disconnectLater(this);
    }
    if (XdgSurface* x = xdg.get(); x && !x->configured) {
        sendXdgConfigure(x);
        // The second test matters because sendXdgConfigure does nothing while the surface has no
        // toplevel. The client is then kept until a commit that really gets a configure.
        if (core->options.disconnectAtConfigure && x->configured) core->disconnectLater(this);
    }

    // Drops the Refs without an answer: the client goes on waiting for a done that does not come.
    if (core->options.holdFrames) frames.clear();
    // With an interval set, the callbacks wait for the next tick of the frame clock instead of
    // being answered inside the commit.
    if (core->options.frameInterval > 0) {
        for (auto& frame : frames) core->dueFrames.push_back(std::move(frame));
        frames.clear();
    }
    // A callback may have gone since it was asked for, so its Ref is checked. Done is the last
    // event of a callback, and its resource is destroyed right after.
    for (auto& frame : frames)
        if (Callback* cb = frame.get()) {
            wl_callback_send_done(cb->resource, core->nextTime());
            cb->destroy();
        }
    frames.clear();

    // A composed overlay commits without a new buffer while it is dragged on.
    if ((shown || current.get()) && (layer.get() || xdg.get())) core->overlayCommitted(this);
}

// --- seat and outputs ---------------------------------------------------------------------

int keymapFile(const std::string& given, std::optional<std::uint32_t> announced,
               std::size_t* size) {
    // Used when the options give no keymap: Escape is its one key. The array's size counts the
    // terminating NUL, so the string built from it below has it already.
    static const char escapeOnly[] =
        "xkb_keymap {\n"
        "  xkb_keycodes \"scripted\" { minimum = 8; maximum = 255; <ESC> = 9; };\n"
        "  xkb_types \"scripted\" { include \"basic\" };\n"
        "  xkb_compatibility \"scripted\" { };\n"
        "  xkb_symbols \"scripted\" { key <ESC> { [ Escape ] }; };\n"
        "};\n";
    // Sent with its terminating NUL, as compositors do.
    const std::string text = given.empty() ? std::string(escapeOnly, sizeof escapeOnly)
                             : announced   ? given
                                           : given + std::string(1, '\0');
    // A given keymap of 500 bytes is sent as 501 with its NUL, and 501 is the size announced. With
    // a size in the options the text goes out as it is and that size is announced, whether or not
    // it matches the file.
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // A short write counts as a failure too. On failure the size is left unset, so the caller must
    // look at the descriptor first.
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        ::close(fd);
        return -1;
    }
    *size = announced.value_or(text.size());
    return fd;
}

// Makes the input objects and remembers pointers and keyboards in Core, where the script finds
// them. Touch objects are made but get no events.
struct Seat : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        switch (opcode) {
            case 0:
                if (auto* p = create<Pointer>(core, client(), &wl_pointer_interface, version(),
                                              args[0].n))
                    core->pointers.emplace_back(p);
                break;
            case 1:
                if (auto* k = create<Keyboard>(core, client(), &wl_keyboard_interface, version(),
                                               args[0].n)) {
                    core->keyboards.emplace_back(k);
                    std::size_t size = 0;
                    int fd = keymapFile(core->options.keymap, core->options.keymapSize, &size);
                    // Without a keymap file the keyboard still exists, it merely gets no keymap
                    // event.
                    if (fd >= 0) {
                        wl_keyboard_send_keymap(k->resource, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                                std::uint32_t(size));
                        ::close(fd);  // libwayland sent its own duplicate
                    }
                    // The event exists from version 4 on; an older client would not know its
                    // number. The values are 25 repeats a second after 600 ms.
                    if (k->version() >= 4) wl_keyboard_send_repeat_info(k->resource, 25, 600);
                }
                break;
            case 2:
                create<Touch>(core, client(), &wl_touch_interface, version(), args[0].n);
                break;
            case 3:
                destroy();
                break;
        }
    }
};

// --- xdg-shell ------------------------------------------------------------------------------

void sendXdgConfigure(XdgSurface* xdg) {
    Toplevel* top = xdg->toplevel.get();
    if (!top) return;  // a surface without a role yet gets no configure
    Core* core = xdg->core;
    const OutputOptions& out = core->output(top->output);
    // The states array is only lent to the event, which copies it while posting, so it is released
    // right after. If adding to it fails, the configure goes out with no state.
    wl_array states;
    wl_array_init(&states);
    if (auto* s = static_cast<std::uint32_t*>(wl_array_add(&states, sizeof(std::uint32_t))))
        *s = 2;  // fullscreen
    int scale = std::max(out.scale, 1);
    // Odd transforms are the quarter turns, flipped or not, and swap the sides. An output of
    // 1920x1080 at scale 2 and transform 1 gives 540x960. A configureSize in the options replaces
    // the result.
    const bool turned = out.transform & 1;
    auto [w, h] = out.configureSize.value_or(
        std::pair{(turned ? out.height : out.width) / scale, (turned ? out.width : out.height) / scale});
    // The toplevel's size and states come first; the event on the xdg_surface then closes the
    // group with the serial the client acknowledges.
    wl_resource_post_event(top->resource, 0, w, h, &states);
    wl_array_release(&states);
    wl_resource_post_event(xdg->resource, 0, wl_display_next_serial(core->display));
    xdg->configured = true;
}

void XdgSurface::request(std::uint32_t opcode, wl_argument* args) {
    switch (opcode) {
        case 0:
            destroy();
            break;
        case 1:  // get_toplevel
            if (auto* top = create<Toplevel>(core, client(), &xdg_toplevel_interface, version(),
                                             args[0].n)) {
                // Linked both ways: the surface's commit finds the toplevel through here, and the
                // toplevel finds its surface for set_fullscreen.
                toplevel = top;
                top->xdg = this;
                core->record([&](Records& r) {
                    // The index is taken before the push, under one lock with it, so it names the
                    // new entry.
                    top->record = r.toplevels.size();
                    ToplevelRecord rec;
                    // 0 stands for no surface; it is not a valid object id in Wayland.
                    rec.surface = surface.get() ? surface.get()->id() : 0;
                    r.toplevels.push_back(std::move(rec));
                });
            }
            break;
        default:
            break;
    }
}

void Toplevel::request(std::uint32_t opcode, wl_argument* args) {
    switch (opcode) {
        case 0:
            // Marked before destroy(), since record is a member of the object about to be deleted.
            core->record([&](Records& r) { r.toplevels[record].destroyed = true; });
            destroy();
            break;
        case 2:
            core->record(
                [&](Records& r) { r.toplevels[record].title = args[0].s ? args[0].s : ""; });
            break;
        case 3:
            core->record(
                [&](Records& r) { r.toplevels[record].appId = args[0].s ? args[0].s : ""; });
            break;
        case 11:
            // A null output leaves the value as it was, 0 at first, so fullscreen without a choice
            // lands on the first output.
            if (Output* o = objectOf<Output>(args[0].o)) output = o->index;
            // Makes the surface an overlay whose destruction overlayGone reports. A toplevel that
            // never asks for fullscreen leaves the surface's overlayOutput at -1.
            if (XdgSurface* x = xdg.get())
                if (Surface* s = x->surface.get()) s->overlayOutput = output;
            core->record([&](Records& r) { r.toplevels[record].fullscreen = true; });
            break;
        default:
            break;
    }
}

// Subsurfaces and viewports are only logged: the tests judge the requests.
struct Subsurface : Object {
    // The id and not a Ref: requests on the subsurface are logged under it even after the surface
    // itself has gone.
    std::uint32_t surface = 0;
    void request(std::uint32_t opcode, wl_argument* args) override {
        const std::string s = std::to_string(surface);
        switch (opcode) {
            case 0: destroy(); break;
            case 1:
                core->log("set_position " + s + " " + std::to_string(args[0].i) + " " +
                          std::to_string(args[1].i));
                break;
            case 4: core->log("set_sync " + s); break;
            case 5: core->log("set_desync " + s); break;
            default: break;
        }
    }
};

struct Subcompositor : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0) {
            destroy();
            return;
        }
        // get_subsurface(id, surface, parent)
        auto* surface = objectOf<Surface>(args[1].o);
        auto* parent = objectOf<Surface>(args[2].o);
        // Creates no object when either surface is missing or of another type.
        if (!surface || !parent) return;
        core->log("get_subsurface " + std::to_string(surface->id()) + " " +
                  std::to_string(parent->id()));
        if (auto* sub = create<Subsurface>(core, client(), &wl_subsurface_interface, 1, args[0].n))
            sub->surface = surface->id();
    }
};

struct Viewport : Object {
    std::uint32_t surface = 0;
    void request(std::uint32_t opcode, wl_argument* args) override {
        const std::string s = std::to_string(surface);
        // Fixed-point values are logged as whole numbers with the fraction cut off: a source width
        // of 100.5 reads 100.
        auto n = [](wl_fixed_t f) { return std::to_string(wl_fixed_to_int(f)); };
        switch (opcode) {
            case 0: destroy(); break;
            case 1:
                core->log("set_source " + s + " " + n(args[0].f) + " " + n(args[1].f) + " " +
                          n(args[2].f) + " " + n(args[3].f));
                break;
            case 2:
                core->log("set_destination " + s + " " + std::to_string(args[0].i) + " " +
                          std::to_string(args[1].i));
                break;
            default: break;
        }
    }
};

struct Viewporter : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0) {
            destroy();
            return;
        }
        auto* surface = objectOf<Surface>(args[1].o);
        if (!surface) return;
        if (auto* v = create<Viewport>(core, client(), &wp_viewport_interface, 1, args[0].n))
            v->surface = surface->id();
    }
};

struct WmBase : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        switch (opcode) {
            case 0:
                destroy();
                break;
            case 1:
                create<Positioner>(core, client(), &xdg_positioner_interface, version(), args[0].n);
                break;
            case 2:  // get_xdg_surface(id, surface)
                if (auto* xdg = create<XdgSurface>(core, client(), &xdg_surface_interface,
                                                   version(), args[0].n)) {
                    xdg->surface = objectOf<Surface>(args[1].o);
                    // The link back is what makes Surface::commit send the configure and count the
                    // surface as an overlay.
                    if (Surface* s = xdg->surface.get()) s->xdg = xdg;
                }
                break;
            default:
                break;
        }
    }
};

// --- layer shell ---------------------------------------------------------------------------

void sendLayerConfigure(LayerSurface* layer) {
    Core* core = layer->core;
    const OutputOptions& out = core->output(layer->output);
    std::uint32_t w = 0, h = 0;
    // The size the client asked for, read back from the record that set_size wrote; 0 leaves that
    // side to the compositor.
    core->record([&](Records& r) {
        w = r.layers[layer->record].width;
        h = r.layers[layer->record].height;
    });
    int scale = std::max(out.scale, 1);
    const bool turned = out.transform & 1;
    // On a 1920x1080 output at scale 2 with transform 1, a request for 0x40 is configured as
    // 540x40: the missing width is the turned output's, the height stays.
    if (w == 0) w = std::uint32_t((turned ? out.height : out.width) / scale);
    if (h == 0) h = std::uint32_t((turned ? out.width : out.height) / scale);
    // The options win over both the client's request and the output, so that a test can hand out
    // sizes the client did not expect.
    if (out.configureSize) {
        w = std::uint32_t(out.configureSize->first);
        h = std::uint32_t(out.configureSize->second);
    }
    zwlr_layer_surface_v1_send_configure(layer->resource, wl_display_next_serial(core->display), w,
                                         h);
    layer->configured = true;
}

// Each request is recorded by name, in the order they came, with what it
// sets.
template <class F>
void heard(wl_resource* resource, const char* name, F change) {
    // The request's name and its change go into the record under one lock, so a reader never sees
    // the one without the other.
    LayerSurface* layer = objectOf<LayerSurface>(resource);
    if (!layer) return;
    layer->core->record([&](Records& r) {
        LayerSurfaceRecord& rec = r.layers[layer->record];
        rec.requests.push_back(name);
        change(rec);
    });
}

void layerSetSize(wl_client*, wl_resource* resource, std::uint32_t width, std::uint32_t height) {
    heard(resource, "set_size", [&](LayerSurfaceRecord& rec) {
        rec.width = width;
        rec.height = height;
    });
}

void layerSetAnchor(wl_client*, wl_resource* resource, std::uint32_t anchor) {
    heard(resource, "set_anchor", [&](LayerSurfaceRecord& rec) { rec.anchor = anchor; });
}

void layerSetExclusiveZone(wl_client*, wl_resource* resource, std::int32_t zone) {
    heard(resource, "set_exclusive_zone",
          [&](LayerSurfaceRecord& rec) { rec.exclusiveZone = zone; });
}

// The margins are not kept, only that the request came.
void layerSetMargin(wl_client*, wl_resource* resource, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t) {
    heard(resource, "set_margin", [](LayerSurfaceRecord&) {});
}

void layerSetKeyboardInteractivity(wl_client*, wl_resource* resource, std::uint32_t value) {
    heard(resource, "set_keyboard_interactivity",
          [&](LayerSurfaceRecord& rec) { rec.keyboardInteractivity = value; });
}

void layerGetPopup(wl_client*, wl_resource* resource, wl_resource*) {
    heard(resource, "get_popup", [](LayerSurfaceRecord&) {});
}

// Every acknowledged serial is kept, repeated ones included.
void layerAckConfigure(wl_client*, wl_resource* resource, std::uint32_t serial) {
    heard(resource, "ack_configure", [&](LayerSurfaceRecord& rec) { rec.acked.push_back(serial); });
}

void layerDestroy(wl_client*, wl_resource* resource) {
    // Recorded first: once the resource is destroyed the object that holds the record's index is
    // gone.
    heard(resource, "destroy", [](LayerSurfaceRecord& rec) { rec.destroyed = true; });
    wl_resource_destroy(resource);
}

void layerSetLayer(wl_client*, wl_resource* resource, std::uint32_t layer) {
    heard(resource, "set_layer", [&](LayerSurfaceRecord& rec) { rec.layer = layer; });
}

constexpr struct zwlr_layer_surface_v1_interface layerSurfaceRequests = {
    .set_size = &layerSetSize,
    .set_anchor = &layerSetAnchor,
    .set_exclusive_zone = &layerSetExclusiveZone,
    .set_margin = &layerSetMargin,
    .set_keyboard_interactivity = &layerSetKeyboardInteractivity,
    .get_popup = &layerGetPopup,
    .ack_configure = &layerAckConfigure,
    .destroy = &layerDestroy,
    .set_layer = &layerSetLayer,
};

struct LayerShell : Object {};

// Creates the layer surface and ties it to its wl_surface both ways. No configure is sent here;
// that waits for the surface's first commit.
void getLayerSurface(wl_client* client, wl_resource* resource, std::uint32_t id,
                     wl_resource* surfaceResource, wl_resource* outputResource,
                     std::uint32_t layerNumber, const char* nameSpace) {
    LayerShell* shell = objectOf<LayerShell>(resource);
    if (!shell) return;
    Core* core = shell->core;
    auto* layer = serve<LayerSurface>(core, client, &zwlr_layer_surface_v1_interface,
                                      shell->version(), id, &layerSurfaceRequests);
    if (!layer) return;
    Surface* surface = objectOf<Surface>(surfaceResource);
    Output* output = objectOf<Output>(outputResource);
    layer->surface = surface;
    // A client may leave the choice of output to the compositor, which here takes the first.
    // hasOutput in the record keeps the difference visible.
    layer->output = output ? output->index : 0;
    if (surface) {
        surface->layer = layer;
        // Marks the surface as this output's overlay, so that destroying it is reported to
        // overlayGone.
        surface->overlayOutput = layer->output;
    }
    core->layerSurfaces.emplace_back(layer);
    core->record([&](Records& r) {
        layer->record = r.layers.size();
        LayerSurfaceRecord rec;
        rec.surface = surface ? surface->id() : 0;
        rec.layer = layerNumber;
        rec.nameSpace = nameSpace ? nameSpace : "";
        rec.hasOutput = output != nullptr;
        r.layers.push_back(std::move(rec));
    });
}

void layerShellDestroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

constexpr struct zwlr_layer_shell_v1_interface layerShellRequests = {
    .get_layer_surface = &getLayerSurface,
    .destroy = &layerShellDestroy,
};

// --- screencopy ------------------------------------------------------------------------------

void writePattern(int output, std::uint8_t* data, int width, int height, int stride,
                  std::uint32_t format, bool invert) {
    // These formats are little-endian 32-bit words, so the name reads from the highest byte down:
    // ABGR has red in byte 0, ARGB has blue there.
    bool redFirst = format == formatABGR8888 || format == formatXBGR8888;
    for (int y = 0; y < height; ++y) {
        // Inverted, the top row is written last: with a height of 1080, row 0 of the pattern lands
        // in row 1079 of the buffer. The frame's flags tell the client to turn it back.
        std::uint8_t* row = data + std::size_t(invert ? height - 1 - y : y) * std::size_t(stride);
        for (int x = 0; x < width; ++x) {
            Rgb c = patternPixel(output, x, y);
            std::uint8_t* p = row + std::size_t(x) * 4;
            p[0] = redFirst ? c.r : c.b;
            p[1] = c.g;
            p[2] = redFirst ? c.b : c.r;
            p[3] = 0x40;  // an alpha nobody may use
        }
    }
}

void Frame::copy(wl_resource* target) {
    // Counted before anything can fail, so refused and unanswered copies are in the number too.
    core->record([](Records& r) { ++r.framesCopied; });
    const OutputOptions& out = core->output(output);
    // Runs before the test for a pulled output, so an output can vanish in the middle of its own
    // copy and that very copy then fails.
    for (const Hotplug& change : out.onCopy) core->plug(change);
    // The copy of an output that is gone fails, as in wlroots.
    if (core->pulled.count(output)) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
    }
    const ScreencopyBehaviour& how = out.screencopy;
    // Neither ready nor failed is sent; the client has to get out of the wait by itself.
    if (how.kind == ScreencopyBehaviour::neverAnswer) return;
    if (how.kind == ScreencopyBehaviour::failed) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
    }
    Buffer* buffer = objectOf<Buffer>(target);
    std::uint8_t* data = buffer ? buffer->pixels() : nullptr;
    // The buffer must have the output's exact size and lie within its pool. The test is against
    // the options, so after a zeroWidth announcement a buffer of width 0 fails as well.
    if (!data || buffer->width != out.width || buffer->height != out.height) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
    }
    // Painted in the format announced to the client, with the buffer's own stride. Bit 0 of the
    // flags is the inverted order, and the same flags are sent below.
    writePattern(output, data, buffer->width, buffer->height, buffer->stride, how.format,
                 how.flags & 1);
    zwlr_screencopy_frame_v1_send_flags(resource, how.flags);
    // Pixels and flags must be in place before this, as ready tells the client that the buffer is
    // complete. The timestamp is the same for each frame.
    zwlr_screencopy_frame_v1_send_ready(resource, 0u, 1700000000u, 0u);
}

void frameCopy(wl_client*, wl_resource* resource, wl_resource* buffer) {
    if (Frame* frame = objectOf<Frame>(resource)) frame->copy(buffer);
}

void frameDestroy(wl_client*, wl_resource* resource) {
    if (Frame* frame = objectOf<Frame>(resource)) {
        // Counts destroy requests alone. Frames that go because their client disconnected are not
        // in it, so a test can compare it with framesCaptured to find frames left over.
        frame->core->record([](Records& r) { ++r.framesDestroyed; });
        frame->destroy();
    }
}

// copy_with_damage shares the plain copy's handler: it is answered at once, without waiting for
// damage and without a damage event.
constexpr struct zwlr_screencopy_frame_v1_interface frameRequests = {
    .copy = &frameCopy,
    .destroy = &frameDestroy,
    .copy_with_damage = &frameCopy,
};

struct ScreencopyManager : Object {};

// capture_output(frame, overlay_cursor, output) and the region form, which
// is answered with the whole output.
void captureOutput(wl_client* client, wl_resource* resource, std::uint32_t id, std::int32_t,
                   wl_resource* target) {
    ScreencopyManager* manager = objectOf<ScreencopyManager>(resource);
    if (!manager) return;
    Core* core = manager->core;
    auto* frame = serve<Frame>(core, client, &zwlr_screencopy_frame_v1_interface,
                               manager->version(), id, &frameRequests);
    if (!frame) return;
    Output* output = objectOf<Output>(target);
    // A null output, or one of another type, is answered as the first output.
    frame->output = output ? output->index : 0;
    core->record([](Records& r) { ++r.framesCaptured; });
    // The client may still hold a binding to an output that has been removed. It gets the frame
    // object, and on it the failure, in place of a buffer description.
    if (core->pulled.count(frame->output)) {
        zwlr_screencopy_frame_v1_send_failed(frame->resource);
        return;
    }
    const OutputOptions& out = core->output(frame->output);
    const ScreencopyBehaviour& how = out.screencopy;
    // Announces a width of 0 while height and stride stay those of the real output.
    std::uint32_t width = how.kind == ScreencopyBehaviour::zeroWidth ? 0 : out.width;
    // A stride of 0 in the options means the tight one: 7680 for a width of 1920.
    std::uint32_t stride = how.stride ? how.stride : std::uint32_t(out.width) * 4;
    zwlr_screencopy_frame_v1_send_buffer(frame->resource, how.format, width,
                                         std::uint32_t(out.height), stride);
    // Version 3 brought buffer_done; older clients take the buffer event alone as the whole
    // description.
    if (frame->version() >= ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
        zwlr_screencopy_frame_v1_send_buffer_done(frame->resource);
}

void captureOutputRegion(wl_client* client, wl_resource* resource, std::uint32_t id,
                         std::int32_t overlayCursor, wl_resource* output, std::int32_t,
                         std::int32_t, std::int32_t, std::int32_t) {
    captureOutput(client, resource, id, overlayCursor, output);
}

void screencopyManagerDestroy(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

constexpr struct zwlr_screencopy_manager_v1_interface screencopyRequests = {
    .capture_output = &captureOutput,
    .capture_output_region = &captureOutputRegion,
    .destroy = &screencopyManagerDestroy,
};

// --- virtual keyboard ----------------------------------------------------------------------

// Its keys are taken and dropped: what they type is tested on sway.
struct VirtualKeyboard : Object {};

// The descriptor that came with the request belongs to the handler, which must close it even
// though the keymap is not read.
void virtualKeymap(wl_client*, wl_resource*, std::uint32_t, std::int32_t fd, std::uint32_t) {
    ::close(fd);
}
void virtualKey(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void virtualModifiers(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t) {}
void virtualKeyboardDestroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

constexpr struct zwp_virtual_keyboard_v1_interface virtualKeyboardRequests = {
    .keymap = &virtualKeymap,
    .key = &virtualKey,
    .modifiers = &virtualModifiers,
    .destroy = &virtualKeyboardDestroy,
};

struct VirtualKeyboardManager : Object {};

void createVirtualKeyboard(wl_client* client, wl_resource* resource, wl_resource*,
                           std::uint32_t id) {
    VirtualKeyboardManager* manager = objectOf<VirtualKeyboardManager>(resource);
    if (!manager) return;
    if (manager->core->options.refuseVirtualKeyboards) {
        // A protocol error rather than a silent refusal, so the client's whole connection ends
        // with it.
        wl_resource_post_error(resource, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED,
                               "no virtual keyboards for this client");
        return;
    }
    serve<VirtualKeyboard>(manager->core, client, &zwp_virtual_keyboard_v1_interface,
                           manager->version(), id, &virtualKeyboardRequests);
}

constexpr struct zwp_virtual_keyboard_manager_v1_interface virtualKeyboardManagerRequests = {
    .create_virtual_keyboard = &createVirtualKeyboard,
};

// --- data device ------------------------------------------------------------------------------

void DataDevice::request(std::uint32_t opcode, wl_argument* args) {
    // 2 is release, 1 set_selection; 0, start_drag, falls through to the return below.
    if (opcode == 2) {
        destroy();
        return;
    }
    if (opcode != 1) return;  // set_selection(source, serial)
    DataSource* source = objectOf<DataSource>(args[0].o);
    // The new source is told it was cancelled and the selection before it stays in place. Clearing
    // the selection with a null source is not refused.
    if (source && core->options.refuseSelection) {
        // As mutter does for a client without the keyboard focus.
        core->record([](Records& r) { ++r.refusedSelections; });
        wl_data_source_send_cancelled(source->resource);
        return;
    }
    DataSource* old = core->selection.get();
    // The source replaced is told so; setting the same source again must not cancel it.
    if (old && old != source) wl_data_source_send_cancelled(old->resource);
    core->selection = source;
    // A null source empties the selection above and leaves the records as they are, so offers
    // still shows the last real selection.
    if (source)
        core->record([&](Records& r) {
            ++r.selections;
            r.selectionSerial = args[1].u;
            r.offers = source->mimes;
        });
}

// --- xdg-output ----------------------------------------------------------------------------------

struct XdgOutput : Object {
    void request(std::uint32_t opcode, wl_argument*) override {
        if (opcode == 0) destroy();
    }
};

struct XdgOutputManager : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0) {
            destroy();
            return;
        }
        // get_xdg_output(id, output): the logical rectangle, then done.
        auto* xdg = create<XdgOutput>(core, client(), &zxdg_output_v1_interface, version(), args[0].n);
        Output* output = objectOf<Output>(args[1].o);
        if (!xdg || !output) return;
        const OutputOptions& out = core->output(output->index);
        // Without a logical rectangle in the options, the output's position and its unscaled,
        // unturned size are used.
        Rect logical = out.logical.value_or(Rect{out.x, out.y, out.width, out.height});
        wl_resource_post_event(xdg->resource, 0, logical.x, logical.y);           // logical_position
        wl_resource_post_event(xdg->resource, 1, logical.width, logical.height);  // logical_size
        // Name exists from version 2 on. Index 0 is called SCRIPTED-1.
        if (xdg->version() >= 2) {
            std::string name = "SCRIPTED-" + std::to_string(output->index + 1);
            wl_resource_post_event(xdg->resource, 3, name.c_str());  // name
        }
        // From version 3 on this event is deprecated, and the done of wl_output takes its place.
        if (xdg->version() < 3) wl_resource_post_event(xdg->resource, 2);         // done
    }
};

struct DataDeviceManager : Object {
    void request(std::uint32_t opcode, wl_argument* args) override {
        if (opcode == 0)
            create<DataSource>(core, client(), &wl_data_source_interface, version(), args[0].n);
        else if (opcode == 1)
            create<DataDevice>(core, client(), &wl_data_device_interface, version(), args[0].n);
    }
};

// --- input script ------------------------------------------------------------------------------

int outputOf(Surface* surface) {
    // The output a surface with an overlay role is on, by either shell; -1 for a surface with no
    // role or whose role object has gone.
    if (LayerSurface* l = surface->layer.get()) return l->output;
    if (XdgSurface* x = surface->xdg.get())
        if (Toplevel* t = x->toplevel.get()) return t->output;
    return -1;
}

// wl_surface.enter or leave of `surface` for each of its client's bindings of
// the output.
void Core::tellOutput(Surface* surface, int output, bool entered) {
    // An event may only name objects of the client it goes to, so bindings by other clients are
    // passed over.
    for (auto& ref : boundOutputs)
        if (Output* o = ref.get(); o && o->index == output && o->client() == surface->client()) {
            if (entered)
                wl_surface_send_enter(surface->resource, o->resource);
            else
                wl_surface_send_leave(surface->resource, o->resource);
        }
}

void Core::overlayCommitted(Surface* surface) {
    // Shown, the overlay is on its output, as a compositor tells.
    if (int on = outputOf(surface);
        on >= 0 && !pulled.count(on) && surface->onOutputs.insert(on).second) {
        tellOutput(surface, on, true);
        shownSurfaces.push_back(surface);
    }
    // Each overlay gets the script once: a later run's overlay, after the
    // earlier one is gone, gets it again.
    if (!scriptStarted || (scriptDone && !target.get())) {
        // Commits of overlays on other outputs do not start the script; it goes on waiting for the
        // one on inputOutput.
        if (outputOf(surface) != options.inputOutput) return;
        scriptStarted = true;
        scriptDone = false;
        waitingCommit = false;
        step = 0;
        target = surface;
        runScript();
    } else if (waitingCommit && surface == target.get()) {
        // Moves past the waitCommit before going on; otherwise the script would stop at the same
        // step again.
        waitingCommit = false;
        ++step;
        runScript();
    }
}

// Called for a destroy request on the wl_surface, not when the client disconnects. The callback in
// the options runs on the compositor's thread and must not wait for a task posted to it.
void Core::overlayGone(int output) {
    overlaysGone.insert(output);
    if (options.overlayGone) options.overlayGone(output);
    if (waitingGone == output) {
        // The wait is cleared before the script goes on, since it may reach another waitGone and
        // set it again.
        waitingGone = -1;
        ++step;
        runScript();
    }
}

void Core::disconnectLater(Surface* surface) {
    // Kept as a Ref: if the client leaves by itself before the idle callback runs, the callback
    // finds null and does nothing.
    cutting = surface;
    wl_event_loop_add_idle(
        wl_display_get_event_loop(display),
        [](void* data) {
            if (Surface* s = static_cast<Core*>(data)->cutting.get())
                wl_client_destroy(s->client());
        },
        this);
}

// As wlroots does, the seat leaves a surface whose layer it closes in the
// same batch: the client reads the leaves with the close (and the removal
// of the output that caused it).
void Core::closeLayer(LayerSurface* l) {
    zwlr_layer_surface_v1_send_closed(l->resource);
    Surface* surface = l->surface.get();
    if (!surface) return;
    if (pointerFocus.get() == surface) {
        // Cleared along with the leave, so that closing the layer again sends no second one.
        pointerFocus = {};
        for (auto& p : pointers)
            if (Pointer* pointer = p.get(); pointer && pointer->client() == surface->client()) {
                wl_pointer_send_leave(pointer->resource, nextSerial(), surface->resource);
                if (pointer->version() >= 5) wl_pointer_send_frame(pointer->resource);
            }
    }
    if (keyboardFocus.get() == surface) {
        keyboardFocus = {};
        for (auto& k : keyboards)
            if (Keyboard* keyboard = k.get();
                keyboard && keyboard->entered && keyboard->client() == surface->client()) {
                // Lets a later enter step send an enter to this keyboard again.
                keyboard->entered = false;
                wl_keyboard_send_leave(keyboard->resource, nextSerial(), surface->resource);
            }
    }
}

void Core::closeLayersOn(int output) {
    for (auto& ref : layerSurfaces)
        if (LayerSurface* l = ref.get(); l && l->output == output) closeLayer(l);
}

// Sends steps from where it last stopped until one has to wait or the list ends. Called again
// after each wait, it relies on step alone to know where it is. Without a living target it does
// nothing.
void Core::runScript() {
    Surface* surface = target.get();
    if (!surface) return;
    wl_client* client = surface->client();
    // Sends to the objects of the target's client alone; objects already deleted give a null Ref
    // and are skipped.
    auto each = [&](auto& list, auto send) {
        for (auto& ref : list)
            if (auto* object = ref.get(); object && object->client() == client) send(object);
    };
    // From version 5 on, pointer events belong to a group that a frame closes, and a client may
    // hold them back until it comes.
    auto frame = [](Pointer* p) {
        if (p->version() >= 5) wl_pointer_send_frame(p->resource);
    };
    for (; step < options.input.size(); ++step) {
        const InputStep& s = options.input[step];
        wl_fixed_t x = wl_fixed_from_double(s.x), y = wl_fixed_from_double(s.y);
        switch (s.kind) {
            case InputStep::enter:
                each(keyboards, [&](Keyboard* k) {
                    if (k->entered) return;
                    k->entered = true;
                    wl_array keys;
                    wl_array_init(&keys);
                    wl_keyboard_send_enter(k->resource, nextSerial(), surface->resource, &keys);
                    wl_array_release(&keys);
                    // Set for a keyboard that really got the enter; a client without one leaves no
                    // focus to take away later.
                    keyboardFocus = surface;
                });
                each(pointers, [&](Pointer* p) {
                    wl_pointer_send_enter(p->resource, nextSerial(), surface->resource, x, y);
                    frame(p);
                });
                pointerFocus = surface;
                break;
            case InputStep::motion:
                log("motion");
                each(pointers, [&](Pointer* p) {
                    wl_pointer_send_motion(p->resource, nextTime(), x, y);
                    frame(p);
                });
                break;
            case InputStep::press:
            case InputStep::release:
                log(s.kind == InputStep::press ? "press" : "release");
                each(pointers, [&](Pointer* p) {
                    wl_pointer_send_button(p->resource, nextSerial(), nextTime(), s.code,
                                           s.kind == InputStep::press ? 1 : 0);
                    frame(p);
                });
                break;
            case InputStep::key:
                each(keyboards, [&](Keyboard* k) {
                    // One step is a whole stroke, press and release, each with its own serial and
                    // time.
                    wl_keyboard_send_key(k->resource, nextSerial(), nextTime(), s.code, 1);
                    wl_keyboard_send_key(k->resource, nextSerial(), nextTime(), s.code, 0);
                });
                break;
            case InputStep::waitCommit:
                // Leaves step on this entry. overlayCommitted moves past it at the target's next
                // commit.
                waitingCommit = true;
                return;
            case InputStep::reconfigure:
                // Sends another configure although the surface already had one; nothing happens
                // for an overlay made with xdg-shell.
                if (LayerSurface* l = surface->layer.get()) sendLayerConfigure(l);
                break;
            case InputStep::disconnect:
                // Not inside the client's own request: libwayland still uses it.
                wl_event_loop_add_idle(
                    wl_display_get_event_loop(display),
                    [](void* data) {
                        auto* core = static_cast<Core*>(data);
                        if (Surface* s = core->target.get()) wl_client_destroy(s->client());
                    },
                    this);
                // Skips whatever steps are left, since the client they were meant for is about to
                // go.
                step = options.input.size();
                scriptDone = true;
                record([](Records& r) { r.inputDone = true; });
                return;
            case InputStep::close:
                if (LayerSurface* l = surface->layer.get()) closeLayer(l);
                break;
            case InputStep::closeOutput:
                closeLayersOn(int(s.code));
                break;
            case InputStep::addOutput:
                plug({Hotplug::add, int(s.code)});
                break;
            case InputStep::removeOutput:
                plug({Hotplug::remove, int(s.code)});
                break;
            case InputStep::waitGone:
                // The surface may have gone before the script got here. Waiting then would not
                // end, so the set of those already gone is looked at first.
                if (overlaysGone.count(int(s.code))) break;
                waitingGone = int(s.code);
                return;
            case InputStep::pause:
                // Created at the first pause and used again for later ones; the destructor removes
                // it.
                if (!pauseClock)
                    pauseClock = wl_event_loop_add_timer(
                        wl_display_get_event_loop(display),
                        [](void* data) {
                            static_cast<Core*>(data)->runScript();
                            return 0;
                        },
                        this);
                // Moved on here and not in the timer's callback, which simply calls runScript.
                ++step;
                wl_event_source_timer_update(pauseClock, int(s.code));
                return;
        }
        // Pulling out the overlay's own output may have taken it with it.
        if (!target.get()) return;
    }
    // Reached when the last step has been sent. A new overlay can start the script afresh once
    // this is set and the old target has gone.
    scriptDone = true;
    record([](Records& r) { r.inputDone = true; });
}

// --- globals ------------------------------------------------------------------------------

void bindGlobal(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* global = static_cast<GlobalData*>(data);
    Core* core = global->core;
    auto bound = [&](const wl_interface* interface) {
        // Keyed by interface name, so with several outputs or repeated binds the version of the
        // latest bind remains.
        core->record([&](Records& r) { r.bound[interface->name] = version; });
    };
    switch (global->kind) {
        case GlobalKind::compositor:
            bound(&wl_compositor_interface);
            create<Compositor>(core, client, &wl_compositor_interface, version, id);
            break;
        case GlobalKind::shm:
            bound(&wl_shm_interface);
            if (auto* shm = create<Shm>(core, client, &wl_shm_interface, version, id))
                for (std::uint32_t format :
                     {formatARGB8888, formatXRGB8888, formatABGR8888, formatXBGR8888})
                    wl_shm_send_format(shm->resource, format);
            break;
        case GlobalKind::seat:
            bound(&wl_seat_interface);
            if (auto* seat = create<Seat>(core, client, &wl_seat_interface, version, id)) {
                wl_seat_send_capabilities(seat->resource, core->options.seatCapabilities);
                if (version >= 2) wl_seat_send_name(seat->resource, "seat0");
            }
            break;
        case GlobalKind::output:
            bound(&wl_output_interface);
            if (auto* o = create<Output>(core, client, &wl_output_interface, version, id)) {
                o->index = global->output;
                // Remembered so that tellOutput can name this client's own binding in enter and
                // leave.
                core->boundOutputs.push_back(o);
                const OutputOptions& out = core->output(global->output);
                std::string model = "Output " + std::to_string(global->output + 1);
                wl_output_send_geometry(o->resource, out.x, out.y, 300, 200, 0, "Scripted",
                                        model.c_str(), std::int32_t(out.transform));
                // Flags 3 mark the mode as both current and preferred; the rate is in millihertz,
                // 60000 being 60 Hz. The size is the unturned one, in pixels.
                wl_output_send_mode(o->resource, 3, out.width, out.height, 60000);
                // Scale and done came with version 2. Done closes the group, so it has to be the
                // last event.
                if (version >= 2) {
                    wl_output_send_scale(o->resource, out.scale);
                    wl_output_send_done(o->resource);
                }
            }
            break;
        case GlobalKind::wmBase:
            bound(&xdg_wm_base_interface);
            create<WmBase>(core, client, &xdg_wm_base_interface, version, id);
            break;
        case GlobalKind::layerShell:
            bound(&zwlr_layer_shell_v1_interface);
            serve<LayerShell>(core, client, &zwlr_layer_shell_v1_interface, version, id,
                              &layerShellRequests);
            break;
        case GlobalKind::screencopy:
            bound(&zwlr_screencopy_manager_v1_interface);
            serve<ScreencopyManager>(core, client, &zwlr_screencopy_manager_v1_interface, version,
                                     id, &screencopyRequests);
            break;
        case GlobalKind::ddm:
            bound(&wl_data_device_manager_interface);
            create<DataDeviceManager>(core, client, &wl_data_device_manager_interface, version, id);
            break;
        case GlobalKind::subcompositor:
            bound(&wl_subcompositor_interface);
            create<Subcompositor>(core, client, &wl_subcompositor_interface, version, id);
            break;
        case GlobalKind::viewporter:
            bound(&wp_viewporter_interface);
            create<Viewporter>(core, client, &wp_viewporter_interface, version, id);
            break;
        case GlobalKind::virtualKeyboards:
            bound(&zwp_virtual_keyboard_manager_v1_interface);
            serve<VirtualKeyboardManager>(core, client, &zwp_virtual_keyboard_manager_v1_interface,
                                          version, id, &virtualKeyboardManagerRequests);
            break;
        case GlobalKind::xdgOutputs:
            bound(&zxdg_output_manager_v1_interface);
            create<XdgOutputManager>(core, client, &zxdg_output_manager_v1_interface, version, id);
            break;
    }
}

wl_global* addGlobal(Core* core, GlobalKind kind, const wl_interface* interface,
                     std::uint32_t version, int output = 0) {
    // Advertising a version beyond what this libwayland knows needs a table
    // that claims it; the messages themselves are the same.
    if (int(version) > interface->version) {
        wl_interface copy = *interface;
        copy.version = int(version);
        // libwayland refuses a global whose version is above its interface table's, hence the
        // copy. It goes into a deque because the global keeps its address.
        core->raised.push_back(copy);
        interface = &core->raised.back();
    }
    core->globals.push_back({core, kind, output});
    wl_global* global =
        wl_global_create(core->display, interface, int(version), &core->globals.back(), bindGlobal);
    // A null result here stops the setup, or the hotplug, with the interface's name in the
    // message.
    if (!global) throw std::runtime_error(std::string("cannot offer ") + interface->name);
    return global;
}

void Core::plug(const Hotplug& change) {
    if (change.kind == Hotplug::add) {
        // Needs options for this index: output() throws for one that has none. This is how an
        // output that was not announced at the start appears.
        outputGlobals[change.output] = addGlobal(this, GlobalKind::output, &wl_output_interface,
                                                 output(change.output).version, change.output);
        return;
    }
    auto it = outputGlobals.find(change.output);
    // Removing an output that was never offered, or for a second time, does nothing. Copies with a
    // removal in onCopy rely on that, as they apply it each time.
    if (it == outputGlobals.end() || pulled.count(change.output)) return;
    // Removed, not destroyed: a bind already on its way must still find it.
    // wl_display_destroy destroys it with the others.
    wl_global_remove(it->second);
    // Set before the leaves are sent; from now on captures of this output fail and a commit on it
    // sends no enter.
    pulled.insert(change.output);
    // Then, in the same batch, the surfaces on it leave it and its layers close.
    for (auto& ref : shownSurfaces)
        if (Surface* surface = ref.get(); surface && surface->onOutputs.erase(change.output))
            tellOutput(surface, change.output, false);
    closeLayersOn(change.output);
}

}  // namespace

struct ScriptedCompositor::State {
    Core core;
    std::string socketPath;
    // An eventfd that brings the loop out of its wait when another thread has posted a task.
    int wakeFd = -1;
    wl_event_source* wakeSource = nullptr;
    std::thread thread;
    std::atomic<bool> running{true};
    std::mutex tasksMu;
    std::vector<std::function<void()>> tasks;

    // Runs `task` on the compositor's thread.
    void post(std::function<void()> task) {
        {
            // Queued before the write below, so that the wake-up finds the task in the list.
            std::lock_guard lock(tasksMu);
            tasks.push_back(std::move(task));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    static int onWake(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<State*>(data);
        std::uint64_t count;
        // Resets the counter. Several posts may fall into one wake-up, which is why the whole list
        // is run and not one task.
        [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
        std::vector<std::function<void()>> now;
        {
            // The tasks are taken out under the lock and run without it, so a task may post
            // another; that one runs at the next wake-up.
            std::lock_guard lock(self->tasksMu);
            now.swap(self->tasks);
        }
        for (auto& task : now) task();
        return 0;
    }
};

// Sets everything up on the calling thread and starts the compositor's thread last, so Core needs
// no lock until then. The socket listens before the globals are added, but nobody is served until
// the thread runs.
ScriptedCompositor::ScriptedCompositor(CompositorOptions options, const std::string& socketPath)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    Core& core = s.core;
    core.options = std::move(options);
    s.socketPath = socketPath;
    core.display = wl_display_create();
    if (!core.display) throw std::runtime_error("wl_display_create failed");

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its NUL, or the copy below would run past the array.
    if (socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long");
    std::strcpy(address.sun_path, socketPath.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 || wl_display_add_socket_fd(core.display, fd) != 0) {
        if (fd >= 0) ::close(fd);
        wl_display_destroy(core.display);
        throw std::runtime_error("cannot listen on " + socketPath + ": " + std::strerror(errno));
    }

    const CompositorOptions& o = core.options;
    if (o.compositor)
        addGlobal(&core, GlobalKind::compositor, &wl_compositor_interface, *o.compositor);
    if (o.shm) addGlobal(&core, GlobalKind::shm, &wl_shm_interface, *o.shm);
    if (o.seat) addGlobal(&core, GlobalKind::seat, &wl_seat_interface, *o.seat);
    // Outputs that are not announced keep their index but get no global until a Hotplug add names
    // them.
    for (std::size_t i = 0; i < o.outputs.size(); ++i)
        if (o.outputs[i].announced)
            core.outputGlobals[int(i)] = addGlobal(&core, GlobalKind::output, &wl_output_interface,
                                                   o.outputs[i].version, int(i));
    if (o.xdgWmBase) addGlobal(&core, GlobalKind::wmBase, &xdg_wm_base_interface, *o.xdgWmBase);
    if (o.layerShell)
        addGlobal(&core, GlobalKind::layerShell, &zwlr_layer_shell_v1_interface, *o.layerShell);
    if (o.screencopy)
        addGlobal(&core, GlobalKind::screencopy, &zwlr_screencopy_manager_v1_interface,
                  *o.screencopy);
    if (o.dataDeviceManager)
        addGlobal(&core, GlobalKind::ddm, &wl_data_device_manager_interface, *o.dataDeviceManager);
    if (o.subcompositor)
        addGlobal(&core, GlobalKind::subcompositor, &wl_subcompositor_interface, *o.subcompositor);
    if (o.viewporter)
        addGlobal(&core, GlobalKind::viewporter, &wp_viewporter_interface, *o.viewporter);
    if (o.xdgOutputManager)
        addGlobal(&core, GlobalKind::xdgOutputs, &zxdg_output_manager_v1_interface,
                  *o.xdgOutputManager);
    if (o.virtualKeyboards)
        addGlobal(&core, GlobalKind::virtualKeyboards, &zwp_virtual_keyboard_manager_v1_interface,
                  *o.virtualKeyboards);

    // Non-blocking, so that onWake could not hang on a read with nothing to fetch.
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_loop* loop = wl_display_get_event_loop(core.display);
    s.wakeSource = wl_event_loop_add_fd(loop, s.wakeFd, WL_EVENT_READABLE, State::onWake, &s);

    // Without an interval there is no clock, and Surface::commit answers callbacks on the spot.
    if (o.frameInterval > 0) {
        core.frameClock = wl_event_loop_add_timer(
            loop,
            [](void* data) {
                auto* core = static_cast<Core*>(data);
                for (auto& frame : core->dueFrames)
                    if (Callback* cb = frame.get()) {
                        wl_callback_send_done(cb->resource, core->nextTime());
                        cb->destroy();
                    }
                core->dueFrames.clear();
                // libwayland's timers fire once, so each tick arms the next, with or without
                // callbacks due.
                wl_event_source_timer_update(core->frameClock, core->options.frameInterval);
                return 0;
            },
            &core);
        wl_event_source_timer_update(core.frameClock, o.frameInterval);
    }

    s.thread = std::thread([&s, loop] {
        while (s.running) {
            // The wait below has no time limit. Events queued by the last round of requests and
            // tasks must go out first, or a client could wait for them while the loop waits for
            // the client.
            wl_display_flush_clients(s.core.display);
            wl_event_loop_dispatch(loop, -1);
        }
    });
}

ScriptedCompositor::~ScriptedCompositor() {
    State& s = *state_;
    // Posted as a task rather than set from here: the write also wakes the loop, which otherwise
    // might sit in its wait and not look at the flag.
    s.post([&s] { s.running = false; });
    s.thread.join();
    // With the thread joined, this one may touch Core. The clients go first, while the display and
    // Core are still there for the objects' destructors.
    wl_display_destroy_clients(s.core.display);
    // The sources belong to the display's event loop, so they are removed before the display and
    // its loop are destroyed. A clock that was never created is null.
    for (wl_event_source* clock : {s.core.pauseClock, s.core.frameClock})
        if (clock) wl_event_source_remove(clock);
    wl_event_source_remove(s.wakeSource);
    wl_display_destroy(s.core.display);
    ::close(s.wakeFd);
    ::unlink(s.socketPath.c_str());
}

// Returns a copy, pixels of all commits included, so the caller may keep it while the compositor
// goes on.
Records ScriptedCompositor::records() const {
    std::lock_guard lock(state_->core.mu);
    return state_->core.records;
}

// Looks every 10 ms until the condition holds or the time is up. The condition runs with the
// records locked: it must use its argument and not call records(), which would lock the same mutex
// again.
bool ScriptedCompositor::waitFor(const std::function<bool(const Records&)>& condition,
                                 std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            std::lock_guard lock(state_->core.mu);
            if (condition(state_->core.records)) return true;
        }
        // Tested after the condition, so even a timeout of 0 looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Both halves in one go. A test that needs something to happen between the request and the reading
// calls them one by one.
std::optional<std::string> ScriptedCompositor::paste(const std::string& mime) {
    return readPaste(beginPaste(mime));
}

// Asks the client for its selection and returns the end to read from, or -1 when there is no
// selection or no pipe. Waits for the compositor's thread, so it must not be called on that
// thread.
int ScriptedCompositor::beginPaste(const std::string& mime) {
    std::promise<int> readEnd;
    auto future = readEnd.get_future();
    // The task may refer to the local promise because this function does not return before the
    // promise is set, which both paths of the task do.
    state_->post([this, mime, &readEnd] {
        DataSource* source = state_->core.selection.get();
        int fds[2];
        if (!source || ::pipe2(fds, O_CLOEXEC) != 0) {
            readEnd.set_value(-1);
            return;
        }
        // libwayland sends a duplicate of the descriptor. Closing the original here leaves the
        // client with the last write end, so that its close is seen as the end of the text.
        wl_data_source_send_send(source->resource, mime.c_str(), fds[1]);
        ::close(fds[1]);
        readEnd.set_value(fds[0]);
    });
    return future.get();
}

// Takes over the descriptor and closes it on each path. No value means no pipe or no end in time;
// an empty string means the client closed without writing.
std::optional<std::string> ScriptedCompositor::readPaste(int fd) {
    if (fd < 0) return std::nullopt;
    std::string text;
    // The limit is for the whole transfer, not for each read: a client that keeps sending small
    // pieces is cut off after five seconds as well.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the text. A read error ends the loop the same way, with what came until
        // then.
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// Acts as another program that copies something: the client's source is cancelled and the
// selection is left empty, so a later beginPaste returns -1. Like beginPaste it waits for the
// compositor's thread.
void ScriptedCompositor::takeOver() {
    std::promise<void> done;
    auto future = done.get_future();
    state_->post([this, &done] {
        if (DataSource* source = state_->core.selection.get())
            wl_data_source_send_cancelled(source->resource);
        state_->core.selection = {};
        done.set_value();
    });
    future.get();
}

}  // namespace wayland_testing

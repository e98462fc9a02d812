// Pointer and keyboard for kwin_wayland through org_kde_kwin_fake_input
// (KWIN_WAYLAND_NO_PERMISSION_CHECKS lets any client bind it). Reads one
// command per line from the FIFO argv[1] and answers each on standard output
// with "done" or "error" and the line:
//   to X Y | rel DX DY | button CODE 1|0 | key EVDEVCODE 1|0 | sleep SECONDS
// X Y are logical desktop coordinates.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

// Stays null until global() binds the interface during the first roundtrip in main, which refuses
// to go on without it; run() therefore uses it unchecked.
static struct org_kde_kwin_fake_input* fake;

// Called for each global announced while events are dispatched. The bound version is the lower of
// the offered one and 4: an offer of 6 binds 4, an offer of 2 binds 2, since asking for more than
// is offered is a protocol error.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    if (strcmp(interface, "org_kde_kwin_fake_input") == 0)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                                version < 4 ? version : 4);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

// Returns 0 for "done" and -1 for an unknown command or a lost connection. Numbers missing from
// the line stay 0, so "key 30" acts like "key 30 0".
static int run(struct wl_display* display, const char* line) {
    // Room for the 15 characters that %15s may store, plus the terminator.
    char command[16];
    double a = 0, b = 0;
    // A blank line yields no word and counts as done.
    if (sscanf(line, "%15s %lf %lf", command, &a, &b) < 1) return 0;
    if (strcmp(command, "to") == 0)
        org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(a),
                                                        wl_fixed_from_double(b));
    else if (strcmp(command, "rel") == 0)
        org_kde_kwin_fake_input_pointer_motion(fake, wl_fixed_from_double(a), wl_fixed_from_double(b));
    else if (strcmp(command, "button") == 0)
        org_kde_kwin_fake_input_button(fake, (uint32_t)a, (uint32_t)b);
    else if (strcmp(command, "key") == 0)
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)a, (uint32_t)b);
    else if (strcmp(command, "sleep") == 0) {
        wl_display_flush(display);
        // 0.25 becomes 250000 microseconds. The whole loop stands still meanwhile, so later
        // commands wait their turn.
        usleep((useconds_t)(a * 1e6));
    } else
        return -1;
    // Waits until the compositor has processed the request, so the answer is printed only after
    // the input was handled.
    return wl_display_roundtrip(display) < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        perror("wl_display_connect");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, NULL);
    // Delivers the announcements to the listener, which must be attached by then; only after this
    // can a null `fake` mean that the interface is absent.
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "no org_kde_kwin_fake_input\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "peekaroo tests", "drives the tests' pointer");
    wl_display_roundtrip(display);
    printf("ready\n");
    // Standard output to a pipe is buffered in full, so without the flush a waiting script would
    // not see the line.
    fflush(stdout);

    char buffer[65536];
    size_t held = 0;
    // Opening without O_NONBLOCK would wait here for a writer, leaving the compositor's events
    // unread.
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
        wl_display_flush(display);
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && wl_display_dispatch(display) < 0)
            return 0;  // the compositor went
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        // Keeps one byte free for the terminator that strchr and strlen rely on.
        ssize_t got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got <= 0) {  // the writer closed: wait for the next one
            close(fd);
            // A fresh descriptor clears the hang-up; the old one would make poll return at once,
            // over and over.
            fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            continue;
        }
        held += (size_t)got;
        buffer[held] = 0;
        char* start = buffer;
        char* end;
        // "to 5 6\nrel 1" runs the first command and keeps the five bytes "rel 1" until the rest
        // of that line arrives.
        while ((end = strchr(start, '\n'))) {
            *end = 0;
            int failed = run(display, start);
            printf("%s %s\n", failed ? "error" : "done", start);
            fflush(stdout);
            start = end + 1;
        }
        held = strlen(start);
        // The two ranges can overlap, hence memmove; the extra byte carries the terminator along.
        memmove(buffer, start, held + 1);
    }
}

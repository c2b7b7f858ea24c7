/*
 * A toplevel window with a given app_id on the compositor of WAYLAND_DISPLAY, standing in for an
 * application in the desktop layer's Wayland tests. It uses no toolkit, so that what the
 * compositor sees is exactly what the test asked for.
 *
 *   pemrok-wayland-test-window --app-id ID [--title TITLE] [--token-file FILE]
 *
 * It prints "mapped" once its first configure is acknowledged and a buffer is on the surface,
 * and exits when the compositor closes it or the connection ends. Launched with
 * XDG_ACTIVATION_TOKEN in its environment (as a launcher passes it), it hands the token back to
 * the compositor with its surface, as applications do, so that focus-stealing prevention lets it
 * come to the front; with --token-file it also writes the token it was given (nothing when none)
 * into FILE, for tests of the launcher. A line "activate TOKEN" on its standard input hands TOKEN
 * back the same way for the window as it is, as an application does when it is asked to come
 * forward; it answers "sent" once the compositor has taken the request in.
 */
#define _GNU_SOURCE

#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

enum {
    default_width = 320,
    default_height = 200,
    bytes_per_pixel = 4,
};

struct window {
    struct wl_compositor* compositor;
    struct wl_shm* shm;
    struct xdg_wm_base* wm_base;
    struct xdg_activation_v1* activation;
    struct wl_surface* surface;
    struct xdg_surface* xdg_surface;
    struct xdg_toplevel* toplevel;
    struct wl_buffer* buffer;
    int32_t pending_width;
    int32_t pending_height;
    int mapped;
    int closed;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
    struct window* w = data;
    (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        w->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        w->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        w->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
    } else if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        w->activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
    }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void on_ping(void* data, struct xdg_wm_base* wm_base, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {on_ping};

static void on_buffer_release(void* data, struct wl_buffer* buffer) {
    (void)data;
    (void)buffer;
}

static const struct wl_buffer_listener buffer_listener = {on_buffer_release};

/* A buffer of the given size in one flat colour, in a memory file of its own. */
static struct wl_buffer* make_buffer(struct window* w, int32_t width, int32_t height) {
    const int32_t stride = width * bytes_per_pixel;
    const size_t size = (size_t)stride * (size_t)height;
    const int fd = memfd_create("pemrok-test-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        perror("memfd");
        exit(1);
    }
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    for (size_t i = 0; i < size / bytes_per_pixel; ++i) {
        pixels[i] = 0xff3a6ea5;
    }
    munmap(pixels, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(w->shm, fd, (int32_t)size);
    struct wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buffer, &buffer_listener, NULL);
    return buffer;
}

static void on_surface_configure(void* data, struct xdg_surface* xdg_surface, uint32_t serial) {
    struct window* w = data;
    xdg_surface_ack_configure(xdg_surface, serial);
    /* A tiling compositor gives the size; a floating one leaves it to us (0 x 0). */
    const int32_t width = w->pending_width > 0 ? w->pending_width : default_width;
    const int32_t height = w->pending_height > 0 ? w->pending_height : default_height;
    if (w->buffer != NULL) {
        wl_buffer_destroy(w->buffer);
    }
    w->buffer = make_buffer(w, width, height);
    wl_surface_attach(w->surface, w->buffer, 0, 0);
    wl_surface_damage(w->surface, 0, 0, width, height);
    wl_surface_commit(w->surface);
    if (!w->mapped) {
        w->mapped = 1;
        puts("mapped");
        fflush(stdout);
    }
}

static const struct xdg_surface_listener surface_listener = {on_surface_configure};

static void on_toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t width,
                                  int32_t height, struct wl_array* states) {
    struct window* w = data;
    (void)toplevel;
    (void)states;
    w->pending_width = width;
    w->pending_height = height;
}

static void on_toplevel_close(void* data, struct xdg_toplevel* toplevel) {
    struct window* w = data;
    (void)toplevel;
    w->closed = 1;
}

/* Bound at version 1: the events of later versions never come. */
static const struct xdg_toplevel_listener toplevel_listener = {
    .configure = on_toplevel_configure,
    .close = on_toplevel_close,
};

/* Takes the complete lines of `input` (of `*used` bytes) and keeps the rest for later. */
static void take_lines(struct wl_display* display, struct window* w, char* input, size_t* used) {
    static const char command[] = "activate ";
    char* start = input;
    char* end;
    while ((end = memchr(start, '\n', *used - (size_t)(start - input))) != NULL) {
        *end = '\0';
        if (strncmp(start, command, sizeof command - 1) == 0 && w->activation != NULL) {
            xdg_activation_v1_activate(w->activation, start + sizeof command - 1, w->surface);
            /* Once the compositor answers a later request, it has acted on this one. */
            wl_display_roundtrip(display);
            puts("sent");
            fflush(stdout);
        }
        start = end + 1;
    }
    *used -= (size_t)(start - input);
    memmove(input, start, *used);
}

/* Dispatches the compositor's events and reads commands from standard input until the window is
 * closed or the connection ends. */
static void run(struct wl_display* display, struct window* w) {
    char input[1024];
    size_t used = 0;
    int reading = 1;
    while (!w->closed) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) == -1) {
                return;
            }
        }
        if (wl_display_flush(display) == -1 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return;
        }
        struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0},
                                {reading ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1) {
            wl_display_cancel_read(display);
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            if (wl_display_read_events(display) == -1) {
                return;
            }
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) == -1) {
            return;
        }
        if (fds[1].revents != 0) {
            const ssize_t got = read(STDIN_FILENO, input + used, sizeof input - 1 - used);
            if (got <= 0) {
                reading = 0;
            } else {
                used += (size_t)got;
                take_lines(display, w, input, &used);
                /* A line too long for the buffer is no command of ours. */
                if (used == sizeof input - 1) {
                    used = 0;
                }
            }
        }
    }
}

int main(int argc, char** argv) {
    const char* app_id = NULL;
    const char* title = NULL;
    const char* token_file = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--app-id") == 0) {
            app_id = argv[i + 1];
        } else if (strcmp(argv[i], "--title") == 0) {
            title = argv[i + 1];
        } else if (strcmp(argv[i], "--token-file") == 0) {
            token_file = argv[i + 1];
        }
    }
    if (app_id == NULL) {
        fprintf(stderr, "usage: %s --app-id ID [--title TITLE] [--token-file FILE]\n", argv[0]);
        return 2;
    }

    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "cannot connect to the Wayland display\n");
        return 1;
    }
    struct window w = {0};
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &w);
    wl_display_roundtrip(display);
    if (w.compositor == NULL || w.shm == NULL || w.wm_base == NULL) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(w.wm_base, &wm_base_listener, &w);

    w.surface = wl_compositor_create_surface(w.compositor);
    w.xdg_surface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
    xdg_surface_add_listener(w.xdg_surface, &surface_listener, &w);
    w.toplevel = xdg_surface_get_toplevel(w.xdg_surface);
    xdg_toplevel_add_listener(w.toplevel, &toplevel_listener, &w);
    xdg_toplevel_set_app_id(w.toplevel, app_id);
    xdg_toplevel_set_title(w.toplevel, title != NULL ? title : app_id);
    wl_surface_commit(w.surface);

    const char* token = getenv("XDG_ACTIVATION_TOKEN");
    if (token_file != NULL) {
        FILE* file = fopen(token_file, "w");
        if (file != NULL) {
            fputs(token != NULL ? token : "", file);
            fclose(file);
        }
    }
    if (token != NULL && *token != '\0' && w.activation != NULL) {
        xdg_activation_v1_activate(w.activation, token, w.surface);
    }
    /* Children of ours must not hand the token on: it is good for one activation. */
    unsetenv("XDG_ACTIVATION_TOKEN");

    run(display, &w);
    wl_display_disconnect(display);
    return 0;
}

/*
 * Starts a program on the X display named by DISPLAY and reports how long it took to map its main
 * window and to draw into it for the first time, then leaves it running. Prints one line:
 * "<pid> <ms to mapped> <ms to first frame>". The main window is the first top-level window at
 * least MIN_WIDTH pixels wide that the program maps. Meant for a display without a window manager,
 * where top-level windows are the root window's children.
 *
 * Usage: first-frame MIN_WIDTH PROGRAM [ARGUMENT...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

/* How long the program has to show its window before the measurement is given up. */
#define DEADLINE_MS 30000

static double millisecondsSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) * 1e3 + (double)(now.tv_nsec - start->tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: first-frame MIN_WIDTH PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const int minWidth = atoi(argv[1]);
    xcb_connection_t* connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "first-frame: cannot open the display\n");
        return 1;
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection, &xcb_damage_id);
    if (damage == NULL || !damage->present) {
        fprintf(stderr, "first-frame: the X server has no DAMAGE extension\n");
        return 1;
    }
    free(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), NULL));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child == 0) {
        /* The program's own output must not mix with the one line this tool prints. */
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
        }
        execvp(argv[2], argv + 2);
        perror("first-frame: exec");
        _exit(127);
    }

    xcb_window_t mainWindow = XCB_NONE;
    double mapped = -1;
    for (;;) {
        if (millisecondsSince(&start) > DEADLINE_MS) {
            fprintf(stderr, "first-frame: no window within %d ms\n", DEADLINE_MS);
            return 1;
        }
        xcb_generic_event_t* event = xcb_wait_for_event(connection);
        if (event == NULL) {
            return 1;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            /* Watching every new top-level window from its creation means no drawing into it can
             * happen before the watch is in place: nothing is drawn before a window is mapped. */
            const xcb_create_notify_event_t* created = (const xcb_create_notify_event_t*)event;
            xcb_damage_create(connection, xcb_generate_id(connection), created->window,
                              XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            xcb_flush(connection);
        } else if (type == XCB_MAP_NOTIFY && mainWindow == XCB_NONE) {
            const xcb_map_notify_event_t* map = (const xcb_map_notify_event_t*)event;
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, map->window), NULL);
            if (geometry != NULL && geometry->width >= minWidth) {
                mainWindow = map->window;
                mapped = millisecondsSince(&start);
            }
            free(geometry);
        } else if (type == damage->first_event + XCB_DAMAGE_NOTIFY && mainWindow != XCB_NONE) {
            const xcb_damage_notify_event_t* drawn = (const xcb_damage_notify_event_t*)event;
            if (drawn->drawable == mainWindow) {
                printf("%d %.1f %.1f\n", (int)child, mapped, millisecondsSince(&start));
                free(event);
                xcb_disconnect(connection);
                return 0;
            }
        }
        free(event);
    }
}

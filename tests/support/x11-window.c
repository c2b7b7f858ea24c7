/* A top-level X11 window for tests: it has the WM_CLASS given on the command line, prints its
 * window id, maps itself and then lives until it is killed or its X server goes away.
 *
 * Usage: pemrok-test-window [--unmanaged] [--delay-ms MILLISECONDS] INSTANCE CLASS
 *
 * With --unmanaged the window is override-redirect, so no window manager ever manages it. With
 * --delay-ms the window is created at once but mapped only after the delay, as a program that is
 * slow to start would show it: tests see the new (unmapped) child of the root window while the
 * application is not yet on screen. */

#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

enum { kWidth = 320, kHeight = 200 };

static xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t atom = reply != NULL ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

int main(int argc, char** argv) {
    int unmanaged = 0;
    long delayMilliseconds = 0;
    int next = 1;
    for (; next < argc; ++next) {
        if (strcmp(argv[next], "--unmanaged") == 0) {
            unmanaged = 1;
        } else if (strcmp(argv[next], "--delay-ms") == 0 && next + 1 < argc) {
            char* end = NULL;
            delayMilliseconds = strtol(argv[++next], &end, 10);
            if (*end != '\0' || delayMilliseconds < 0) {
                delayMilliseconds = -1;
                break;
            }
        } else {
            break;
        }
    }
    if (argc - next != 2 || delayMilliseconds < 0) {
        fprintf(stderr, "usage: %s [--unmanaged] [--delay-ms MILLISECONDS] INSTANCE CLASS\n",
                argv[0]);
        return 2;
    }
    const char* instance = argv[next];
    const char* className = argv[next + 1];

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(NULL, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "cannot connect to the X server\n");
        xcb_disconnect(connection);
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    const xcb_screen_t* screen = screens.data;

    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t values[] = {screen->white_pixel, (uint32_t)unmanaged};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);

    /* WM_CLASS is the instance and the class, each with its terminating NUL. */
    const size_t instanceLength = strlen(instance) + 1;
    const size_t classLength = strlen(className) + 1;
    char* wmClass = malloc(instanceLength + classLength);
    if (wmClass == NULL) {
        xcb_disconnect(connection);
        return 1;
    }
    memcpy(wmClass, instance, instanceLength);
    memcpy(wmClass + instanceLength, className, classLength);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, (uint32_t)(instanceLength + classLength), wmClass);
    free(wmClass);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, (uint32_t)strlen(instance), instance);
    /* Lets tests find and kill the process behind a window that someone else launched. */
    const uint32_t pid = (uint32_t)getpid();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        internAtom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

    /* The id goes out before the window is mapped, so that anything that waits for the window
     * to appear on screen has also had the chance to see this line. */
    printf("window %u\n", (unsigned)window);
    fflush(stdout);

    if (delayMilliseconds > 0) {
        /* The unmapped window is announced first, so that a watcher of the root window learns
         * that the program runs. */
        xcb_flush(connection);
        const struct timespec delay = {delayMilliseconds / 1000,
                                       (delayMilliseconds % 1000) * 1000000L};
        nanosleep(&delay, NULL);
    }
    xcb_map_window(connection, window);
    xcb_flush(connection);

    xcb_generic_event_t* event = NULL;
    while ((event = xcb_wait_for_event(connection)) != NULL) {
        free(event);
    }
    xcb_disconnect(connection);
    return 0;
}

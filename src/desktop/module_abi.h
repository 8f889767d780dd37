#ifndef TEVLO_DESKTOP_MODULE_ABI_H
#define TEVLO_DESKTOP_MODULE_ABI_H
/* The entry of the desktop window module: a shared library built beside the
 * executable that holds the window and everything that needs GTK and
 * WebKitGTK. The executable loads it only when it opens the window.
 *
 * Plain C data and callbacks only: no exception, no C++ object and no memory
 * the other side must free crosses this line. Any change to what stands here
 * raises TEVLO_DESKTOP_ABI_VERSION. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEVLO_DESKTOP_ABI_VERSION 1u

/* The one symbol the module exports: a function returning its table. */
#define TEVLO_DESKTOP_ENTRY_SYMBOL "tevlo_desktop_module_entry"

/* Receives the error of a failed call: its message and its causes, outermost
 * first. The texts live only for the duration of the call. */
typedef struct tevlo_desktop_error_sink {
    void* context;
    void (*report)(void* context, const char* message, const char* const* causes, size_t cause_count);
} tevlo_desktop_error_sink;

/* Asks a window to close; see tevlo::desktop::WindowCloser. */
typedef struct tevlo_desktop_closer tevlo_desktop_closer;

typedef struct tevlo_desktop_window_options {
    const char* url;
    const char* title;
    /* Where downloads are saved; "" when it is decided as the window opens. */
    const char* downloads_dir;
    /* Runs on the main thread when the user closes the window; may be null. */
    void (*on_user_close)(void* context);
    void* on_user_close_context;
    /* Made by closer_new; may be null. */
    tevlo_desktop_closer* closer;
} tevlo_desktop_window_options;

/* Results of the calls below. */
enum {
    TEVLO_DESKTOP_FAILED = -1,
    TEVLO_DESKTOP_OK = 0,
    TEVLO_DESKTOP_USER_CLOSED = 1,
    TEVLO_DESKTOP_CLOSE_REQUESTED = 2
};

typedef struct tevlo_desktop_module {
    uint32_t abi_version; /* TEVLO_DESKTOP_ABI_VERSION */
    uint32_t size;        /* sizeof(tevlo_desktop_module) */
    /* TEVLO_DESKTOP_OK, or TEVLO_DESKTOP_FAILED with the error reported. */
    int (*open_display)(const tevlo_desktop_error_sink* error);
    /* Any thread may request a close, before the window runs or while it runs. */
    tevlo_desktop_closer* (*closer_new)(void);
    void (*closer_request_close)(tevlo_desktop_closer* closer);
    void (*closer_free)(tevlo_desktop_closer* closer);
    /* Runs the window on the calling (main) thread: TEVLO_DESKTOP_USER_CLOSED
     * or TEVLO_DESKTOP_CLOSE_REQUESTED, or TEVLO_DESKTOP_FAILED with the
     * error reported. */
    int (*run_window)(const tevlo_desktop_window_options* options, const tevlo_desktop_error_sink* error);
} tevlo_desktop_module;

typedef const tevlo_desktop_module* (*tevlo_desktop_entry_fn)(void);
const tevlo_desktop_module* tevlo_desktop_module_entry(void);

#ifdef __cplusplus
}
#endif

#endif

/* The boundary between the reader and its window module (libquorel_window.so, beside the
 * executable): the only code that links GTK 3 and WebKitGTK 4.1, loaded with dlopen when a window
 * is to be opened, so that a headless run never maps them. C linkage and C types only: no GTK or
 * C++ type crosses it. The module exports one function, quorel_window_entry(), that answers its
 * table. Everything in the table, and every callback into the reader, runs on the main-loop
 * thread (GTK's thread). Strings are UTF-8 (file paths: the file system's bytes), valid only for
 * the call. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table or a structure below changes; the reader refuses another number. */
#define QUOREL_WINDOW_ABI 2
#define QUOREL_WINDOW_MODULE_FILE "libquorel_window.so"
#define QUOREL_WINDOW_MODULE_ENTRY "quorel_window_entry"

typedef struct quorel_window quorel_window; /* one open window, owned by the reader */

enum quorel_log_level { QUOREL_LOG_ERROR, QUOREL_LOG_WARN, QUOREL_LOG_INFO };

enum quorel_navigation_kind {
    QUOREL_NAVIGATION_LINK,
    QUOREL_NAVIGATION_FORM,
    QUOREL_NAVIGATION_BACK_FORWARD,
    QUOREL_NAVIGATION_RELOAD,
    QUOREL_NAVIGATION_OTHER,
};

/* What the view was asked to do: the reader's link policy decides. */
struct quorel_navigation {
    const char* uri;
    enum quorel_navigation_kind kind;
    int redirect;
    int new_window;
    unsigned mouse_button;
    int ctrl, shift, meta, alt;
};

enum quorel_navigation_decision {
    QUOREL_NAVIGATION_LOAD,            /* the view goes there */
    QUOREL_NAVIGATION_STAY,            /* the view stays; the reader may hand the URI elsewhere */
};

/* The reader's side of one window. */
struct quorel_window_events {
    void* reader;
    void (*log)(void* reader, enum quorel_log_level level, const char* text);
    enum quorel_navigation_decision (*navigate)(void* reader, const struct quorel_navigation* navigation);
    /* The user closed the window; it is gone, only quorel_window_module.close remains to call. */
    void (*closed)(void* reader);
};

struct quorel_window_spec {
    const char* title;
    int width, height;
    const unsigned char* icon_rgba; /* width × height × 4 bytes */
    int icon_width, icon_height;
    const char* uri; /* the first page the view loads */
};

struct quorel_file_filter {
    const char* name;
    const char* const* extensions; /* "pdf" matches any case; "*" matches every name */
    size_t extension_count;
};

struct quorel_file_dialog {
    const char* title;
    const char* accept_label;
    const char* cancel_label;
    int multiple;
    int directory;
    const struct quorel_file_filter* filters;
    size_t filter_count;
};

/* The chooser's answer: `accepted` 0 when cancelled (no paths). Called once. */
typedef void (*quorel_file_dialog_answer)(void* context, int accepted, const char* const* paths, size_t count);

struct quorel_window_module {
    unsigned abi; /* QUOREL_WINDOW_ABI */
    /* Connects to the display; 0 when none can be opened. */
    int (*init_display)(void);
    /* Shows a window loading spec->uri. */
    quorel_window* (*open)(const struct quorel_window_spec* spec, const struct quorel_window_events* events);
    /* Destroys the window if the user has not, without calling `closed`, and frees it. */
    void (*close)(quorel_window* window);
    /* Shows `text` in a message box titled `title`, modal over `window` (NULL or closed: over
     * nothing), and returns when the user has closed it. */
    void (*show_error)(quorel_window* window, const char* title, const char* text);
    /* Shows the desktop's file chooser, modal over `window` (NULL or closed: over nothing). */
    void (*choose_files)(quorel_window* window, const struct quorel_file_dialog* dialog,
                         quorel_file_dialog_answer answer, void* context);
};

typedef const struct quorel_window_module* (*quorel_window_entry_function)(void);

#ifdef __cplusplus
}
#endif

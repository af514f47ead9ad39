// The window module: the GTK window with its WebKitGTK view, and the desktop's file chooser, behind
// the table of window_module.h. Life of a window: init_display, then open (the view starts
// loading) → shown until the user closes it: GTK destroys the widgets and the reader hears
// `closed` → the reader calls close, which frees it. When the reader calls close first, the
// handlers are disconnected before the widgets are destroyed, so that nothing calls back into a
// half-destroyed window.
#include "platform/window/window_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <string>
#include <vector>

// The module's one window: the reader's callbacks, copied at open, and the two GTK objects. The
// reader frees it through close, whether or not GTK has already destroyed the widgets.
struct quorel_window {
    quorel_window_events events;
    GtkWidget* window = nullptr; // null once GTK destroyed it
    WebKitWebView* view = nullptr;
};

namespace {

void set_icon(GtkWindow* window, const quorel_window_spec& spec)
{
    // The pixels are read as tightly packed RGBA, 4 bytes each. The product is widened to gsize
    // before multiplying; a 64 × 64 icon gives 16384 bytes. g_bytes_new copies them, so the
    // reader's buffer need only last for the call.
    GBytes* bytes = g_bytes_new(spec.icon_rgba, static_cast<gsize>(spec.icon_width) * spec.icon_height * 4);
    // 8 bits per channel with alpha, and a rowstride of width × 4, so rows carry no padding. The
    // pixbuf keeps its own reference to the bytes, so the unref below drops only ours.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width, spec.icon_height, spec.icon_width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

// Runs when GTK destroys the toplevel, as when the user closes it. Clearing both pointers makes
// close_window only free the struct, and makes show_error and choose_files stop using it as a
// parent. When close_window destroys the window, this handler is already disconnected, so `closed`
// is not called.
void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<quorel_window*>(data);
    window->window = nullptr;
    window->view = nullptr;
    window->events.closed(window->events.reader);
}

// Both form types collapse into FORM. Every other WebKit type, including its own "other", becomes
// OTHER.
quorel_navigation_kind navigation_kind(WebKitNavigationType type)
{
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return QUOREL_NAVIGATION_LINK;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return QUOREL_NAVIGATION_FORM;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return QUOREL_NAVIGATION_BACK_FORWARD;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return QUOREL_NAVIGATION_RELOAD;
    default: return QUOREL_NAVIGATION_OTHER;
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // Any other decision type, such as a response decision, returns FALSE so that WebKit applies
    // its default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* window = static_cast<quorel_window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Flattens the action into C types. A null URI becomes "", so the reader never sees null. Meta
    // and Super both count as meta, and Alt is GDK's MOD1 mask.
    quorel_navigation navigation{
        .uri = uri ? uri : "",
        .kind = navigation_kind(webkit_navigation_action_get_navigation_type(action)),
        .redirect = webkit_navigation_action_is_redirect(action) != FALSE,
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .mouse_button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
        .alt = (modifiers & GDK_MOD1_MASK) != 0,
    };
    // Any answer other than LOAD ignores the request, so a new-window request never opens a second
    // view here. TRUE tells WebKit the decision was made.
    if (window->events.navigate(window->events.reader, &navigation) == QUOREL_NAVIGATION_LOAD)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    // Terminations asked for through WebKit's API are not reported. A crash or an exceeded memory
    // limit is only logged; the view is not reloaded here.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    auto* window = static_cast<quorel_window*>(data);
    window->events.log(window->events.reader, QUOREL_LOG_ERROR,
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web view's process ended (crashed)"
                                                            : "the web view's process ended (exceeded its memory limit)");
}

// GTK gets no command-line arguments. gtk_init_check returns false rather than aborting when no
// display can be opened, and that false is answered as 0.
int connect_display() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

quorel_window* open_window(const quorel_window_spec* spec, const quorel_window_events* events)
{
    // The struct exists before any widget because every handler receives it as user data.
    auto* window = new quorel_window{*events};
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* toplevel = GTK_WINDOW(window->window);
    gtk_window_set_title(toplevel, spec->title);
    gtk_window_set_default_size(toplevel, spec->width, spec->height);
    gtk_window_set_resizable(toplevel, TRUE);
    set_icon(toplevel, *spec);

    // Ephemeral: the page's cookies and storage live only for this run (its origin's port changes
    // every run anyway), and nothing of WebKit's is written to the user's folders.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    // Drops the reference from webkit_web_context_new_ephemeral once the view has been created
    // with the context.
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    // All three handlers share `window` as their data, which is how close_window finds and
    // disconnects them.
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);

    // Even this first load passes through on_decide_policy, so the reader's policy must answer
    // LOAD for the launch URL itself.
    webkit_web_view_load_uri(window->view, spec->uri);
    gtk_widget_show_all(window->window);
    gtk_window_present(toplevel);
    return window;
}

void close_window(quorel_window* window)
{
    // A null toplevel means GTK has already destroyed the widgets and on_destroy ran, so only the
    // struct is freed. Otherwise the handlers on the view and on the toplevel are disconnected
    // before the destroy. Without that, on_destroy would call `closed` on a close the reader asked
    // for itself.
    if (window->window) {
        g_signal_handlers_disconnect_by_data(window->view, window);
        g_signal_handlers_disconnect_by_data(window->window, window);
        gtk_widget_destroy(window->window);
    }
    delete window;
}

void show_error(quorel_window* window, const char* title, const char* text)
{
    // A missing or already destroyed window gives a dialog without a parent.
    GtkWindow* parent = window && window->window ? GTK_WINDOW(window->window) : nullptr;
    // The text goes in as a "%s" argument, so a '%' in it is printed as it is.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    // Blocks in a nested main loop until the user dismisses the dialog, so show_error returns only
    // afterwards.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// GTK 3 file filters match patterns case-sensitively; "pdf" becomes "*.[pP][dD][fF]" so that
// "REPORT.PDF" is offered too. Glob characters in an extension are matched literally.
std::string extension_pattern(const std::string& extension)
{
    // The bare "*" matches every name, including names without a dot.
    if (extension == "*")
        return "*";
    // For example, "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]".
    std::string pattern = "*.";
    for (char c : extension) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// One open chooser and whom it answers; freed when the chooser responds.
struct PendingChoice {
    // Called exactly once, from on_response.
    quorel_file_dialog_answer answer;
    // Passed back to `answer` untouched.
    void* context;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    // The record is copied and freed before the answer runs, so it is freed whichever response
    // arrives.
    PendingChoice pending = *static_cast<PendingChoice*>(data);
    delete static_cast<PendingChoice*>(data);
    std::vector<std::string> paths;
    // Any response other than ACCEPT, such as cancel or closing the chooser, yields accepted 0 and
    // no paths.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* at = names; at; at = at->next) {
            // Each name is copied into a std::string and its GLib string freed. The pointers
            // handed to `answer` are valid only during that call.
            paths.emplace_back(static_cast<char*>(at->data));
            g_free(at->data);
        }
        g_slist_free(names);
    }
    std::vector<const char*> pointers;
    for (const auto& path : paths)
        pointers.push_back(path.c_str());
    pending.answer(pending.context, response == GTK_RESPONSE_ACCEPT, pointers.data(), pointers.size());
    // Drops the reference taken by gtk_file_chooser_native_new, which kept the chooser alive until
    // now.
    g_object_unref(dialog);
}

// Returns at once; the answer arrives later from on_response on the main loop. Each reader filter
// becomes one GTK filter with one pattern per extension.
void choose_files(quorel_window* window, const quorel_file_dialog* dialog, quorel_file_dialog_answer answer, void* context)
{
    GtkWindow* parent = window && window->window ? GTK_WINDOW(window->window) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog->title, parent, dialog->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        dialog->accept_label, dialog->cancel_label);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog->multiple);
    // Restricts the chooser to local files, so the answer is made of file-system paths.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    for (size_t i = 0; i < dialog->filter_count; ++i) {
        const quorel_file_filter& filter = dialog->filters[i];
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name);
        for (size_t e = 0; e < filter.extension_count; ++e)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(filter.extensions[e]).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // One record per dialog, freed in on_response.
    auto* pending = new PendingChoice{answer, context};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The table handed out by the entry point. `abi` lets the reader refuse a module built against
// another layout.
constexpr quorel_window_module MODULE{
    .abi = QUOREL_WINDOW_ABI,
    .init_display = connect_display,
    .open = open_window,
    .close = close_window,
    .show_error = show_error,
    .choose_files = choose_files,
};

} // namespace

// Default visibility and C linkage let dlsym find the function under QUOREL_WINDOW_MODULE_ENTRY.
// It returns a static table that stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const quorel_window_module* quorel_window_entry() { return &MODULE; }

// The GTK window host. Life of the window: opened by open_window_host (the view starts loading the
// launch URL) → shown until the user closes it: GTK destroys the window, the MainWindow state is
// cleared and the main loop is told to quit → the shell object is destroyed after the loop ended.
// When the loop ends for another reason, the destructor destroys the window itself, with the
// handlers disconnected first so that nothing calls back into a half-destroyed host.
#include "platform/window/window.h"

#include "platform/log/log.h"
#include "platform/plugins/opener/opener.h"
#include "platform/window/link_policy.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::window {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform::window";

class GtkWindowHost final : public Shell {
public:
    // The launch URL is kept because every navigation decision compares against it.
    GtkWindowHost(AppHandle app, std::string launch_url) : m_app(std::move(app)), m_launch_url(std::move(launch_url)) {}

    ~GtkWindowHost() override
    {
        // m_window is null once on_destroy has run, that is when GTK has already destroyed the
        // window, and then there is nothing left to tear down.
        if (!m_window)
            return;
        // The view's handlers go too, because the view is destroyed along with its parent window
        // and could still emit signals then.
        g_signal_handlers_disconnect_by_data(m_view, this);
        g_signal_handlers_disconnect_by_data(m_window, this);
        // The MainWindow value lives on in managed state after this host, so its pointer is
        // cleared before the widget it names is gone.
        m_main_window->toplevel = nullptr;
        gtk_widget_destroy(m_window);
    }

    ShellKind kind() const override { return ShellKind::Window; }

    void open(const AppWindowConfig& config, const WindowIcon& icon, const std::string& launch_url)
    {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), static_cast<int>(config.width), static_cast<int>(config.height));
        gtk_window_set_resizable(GTK_WINDOW(m_window), TRUE);
        set_icon(icon);

        // Ephemeral: the page's cookies and storage live only for this run (its origin's port
        // changes every run anyway), and nothing of WebKit's is written to the user's folders.
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        // The view keeps the context it was created with, so this reference can be dropped at
        // once.
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_object_unref(context);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

        // Handlers are connected before the launch URL is loaded, so that first load also passes
        // through decide-policy.
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

        // Registered as managed state so other code can reach the toplevel by type; on_destroy or
        // the destructor clears the pointer when the widget goes.
        m_main_window = std::make_shared<MainWindow>(MainWindow{GTK_WINDOW(m_window)});
        m_app.manage(m_main_window);

        webkit_web_view_load_uri(m_view, launch_url.c_str());
        gtk_widget_show_all(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
    }

private:
    void set_icon(const WindowIcon& icon)
    {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // The bytes are read as unpacked RGBA, 8 bits per sample with alpha and width * 4 bytes
        // per row: a 32 × 32 icon has 128-byte rows and 4096 bytes in all. The pixbuf and the
        // window each take their own reference, so both local ones are released here.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
        g_object_unref(pixbuf);
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* host = static_cast<GtkWindowHost*>(data);
        // Clearing m_window tells the destructor the widget is already gone; the host itself is
        // destroyed only after the loop has ended.
        host->m_window = nullptr;
        host->m_main_window->toplevel = nullptr;
        log::info(LOG_TARGET, "window closed");
        host->m_app.main_loop().quit();
    }

    static NavigationKind navigation_kind(WebKitNavigationType type)
    {
        switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationKind::Link;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationKind::Form;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationKind::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationKind::Reload;
        // Types without a case, such as the one a programmatic load gets, become Other.
        default: return NavigationKind::Other;
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        // Response decisions are left to WebKit's default handling by returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* host = static_cast<GtkWindowHost*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request without a URI is judged as the empty string.
        std::string uri = requested ? requested : "";
        guint modifiers = webkit_navigation_action_get_modifiers(action);
        Navigation navigation{
            .uri = uri,
            .kind = navigation_kind(webkit_navigation_action_get_navigation_type(action)),
            .redirect = webkit_navigation_action_is_redirect(action) != FALSE,
            .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
            .mouse_button = webkit_navigation_action_get_mouse_button(action),
            .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
            .shift = (modifiers & GDK_SHIFT_MASK) != 0,
            .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
            .alt = (modifiers & GDK_MOD1_MASK) != 0,
        };
        // Each listed outcome returns TRUE, which tells WebKit that this handler has made the
        // decision.
        switch (decide_navigation(navigation, host->m_launch_url)) {
        case LinkDecision::Load:
            webkit_policy_decision_use(decision);
            return TRUE;
        case LinkDecision::OpenExternally:
            webkit_policy_decision_ignore(decision);
            // The view never loads the URI; open_url runs right here on the main-loop thread,
            // waiting until the desktop takes or refuses it, and a refusal is only logged.
            if (auto opened = opener::open_url(host->m_app, uri); !opened)
                log::warn(LOG_TARGET, "{}", opened.error());
            return TRUE;
        case LinkDecision::Ignore:
            webkit_policy_decision_ignore(decision);
            log::info(LOG_TARGET, "navigation to {} stays off the view", uri);
            return TRUE;
        }
        // Reached only for a LinkDecision value outside the cases, which leaves the decision to
        // WebKit.
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
    {
        // An end requested through the API is expected and not logged; any other reason is
        // reported as a crash or as the memory limit.
        if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            log::error(LOG_TARGET, "the web view's process ended ({})",
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit");
    }

    AppHandle m_app;
    std::string m_launch_url;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::shared_ptr<MainWindow> m_main_window;
};

} // namespace

Result<std::unique_ptr<Shell>, WindowHostError> open_window_host(const WindowHostStart& start)
{
    // GTK is started before the configuration is checked; the NoDisplay kind lets the caller run
    // headless instead.
    if (!gtk_init_check(nullptr, nullptr))
        return Err{WindowHostError{WindowHostError::Kind::NoDisplay, "no display can be opened"}};
    const auto& windows = start.app.context().config.windows;
    // Only the first configured window is opened; an empty list fails start-up.
    if (windows.empty())
        return Err{WindowHostError{WindowHostError::Kind::Failed, "the configuration has no window"}};
    auto host = std::make_unique<GtkWindowHost>(start.app, start.launch_url);
    // The launch URL is stored in the host for navigation decisions and also handed to open, which
    // loads it.
    host->open(windows.front(), start.app.context().default_window_icon, start.launch_url);
    log::info(LOG_TARGET, "window \"{}\" opened", windows.front().title);
    return std::unique_ptr<Shell>(std::move(host));
}

} // namespace platform::window

// The reader's side of the window module: loads it from beside the executable, opens the window
// through its table, answers its events (the link policy, the opener, the log, the close) and
// hands it file dialogs. The module is never unloaded: GTK cannot be unloaded from a process.
#include "platform/window/window.h"

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/plugins/opener/opener.h"
#include "platform/window/link_policy.h"
#include "platform/window/window_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace platform::window {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform::window";

// The user-facing texts of this module.
constexpr std::string_view TEXT_CANNOT_LOAD = "cannot load the window module {}: {}";
constexpr std::string_view TEXT_WRONG_ABI = "its interface is version {}, this reader's is version {}";
constexpr const char* TEXT_START_FAILED = "Quorel PDF cannot start";

Result<const quorel_window_module*> load_module()
{
    auto exe = TRY(current_exe());
    std::string file = (exe.parent_path() / QUOREL_WINDOW_MODULE_FILE).string();
    // RTLD_NOW resolves every symbol at load, so a missing GTK or WebKit symbol fails here rather
    // than in the middle of a run. RTLD_LOCAL keeps the module's symbols out of the global
    // namespace. The handle is never closed.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Err{fmt::format(fmt::runtime(TEXT_CANNOT_LOAD), file, dlerror())};
    auto entry = reinterpret_cast<quorel_window_entry_function>(dlsym(library, QUOREL_WINDOW_MODULE_ENTRY));
    if (!entry)
        return Err{fmt::format(fmt::runtime(TEXT_CANNOT_LOAD), file, dlerror())};
    const quorel_window_module* module = entry();
    // Checked before any other table member is used. `abi` is the first member, so it can be read
    // from a table of another layout.
    if (module->abi != QUOREL_WINDOW_ABI)
        return Err{fmt::format(fmt::runtime(TEXT_CANNOT_LOAD), file,
                               fmt::format(fmt::runtime(TEXT_WRONG_ABI), module->abi, QUOREL_WINDOW_ABI))};
    return module;
}

// Managed state while the window host exists: where file dialogs go. The window is null once the
// host is gone.
struct OpenWindow {
    // The table through which choose_files reaches the chooser.
    const quorel_window_module* module = nullptr;
    // Cleared by ~WindowHost, so a dialog requested afterwards gets no parent.
    quorel_window* window = nullptr;
};

NavigationKind navigation_kind(quorel_navigation_kind kind)
{
    switch (kind) {
    case QUOREL_NAVIGATION_LINK: return NavigationKind::Link;
    case QUOREL_NAVIGATION_FORM: return NavigationKind::Form;
    case QUOREL_NAVIGATION_BACK_FORWARD: return NavigationKind::BackForward;
    case QUOREL_NAVIGATION_RELOAD: return NavigationKind::Reload;
    // Values outside the enum also leave the switch and become Other.
    case QUOREL_NAVIGATION_OTHER: break;
    }
    return NavigationKind::Other;
}

// A Shell that owns one module window. The events table carries `this` as `reader`, so the static
// callbacks recover the host from it. The host is held by unique_ptr and its address never
// changes, so that pointer stays valid.
class WindowHost final : public Shell {
public:
    WindowHost(AppHandle app, std::string launch_url, const quorel_window_module* module)
        : m_app(std::move(app)), m_launch_url(std::move(launch_url)), m_module(module),
          m_events{this, on_log, on_navigate, on_closed}
    {
    }

    ~WindowHost() override
    {
        // Cleared first so that a later choose_files never passes the freed window. close then
        // destroys the widgets without calling on_closed, or only frees the struct if the user
        // already closed the window.
        m_open->window = nullptr;
        m_module->close(m_window);
    }

    ShellKind kind() const override { return ShellKind::Window; }

    // Blocks until the user dismisses the box. Before open runs, m_window is null, and the box has
    // no parent.
    void show_start_failure(const std::string& text) override { m_module->show_error(m_window, TEXT_START_FAILED, text.c_str()); }

    void open(const AppWindowConfig& config, const WindowIcon& icon)
    {
        // Every pointer in the spec is needed only during the open call.
        quorel_window_spec spec{
            .title = config.title.c_str(),
            .width = static_cast<int>(config.width),
            .height = static_cast<int>(config.height),
            .icon_rgba = icon.rgba.data(),
            .icon_width = icon.width,
            .icon_height = icon.height,
            .uri = m_launch_url.c_str(),
        };
        m_window = m_module->open(&spec, &m_events);
        // Registered with the application so that choose_files can find the module and the window
        // through try_state.
        m_open = std::make_shared<OpenWindow>(OpenWindow{m_module, m_window});
        m_app.manage(m_open);
    }

private:
    // The text is passed as a format argument, never as the format itself.
    static void on_log(void*, quorel_log_level level, const char* text)
    {
        switch (level) {
        case QUOREL_LOG_ERROR: log::error(LOG_TARGET, "{}", text); break;
        case QUOREL_LOG_WARN: log::warn(LOG_TARGET, "{}", text); break;
        case QUOREL_LOG_INFO: log::info(LOG_TARGET, "{}", text); break;
        }
    }

    // The URI view points into the module's string, which is valid only during this call. That is
    // why both the opener and the log use it before returning.
    static quorel_navigation_decision on_navigate(void* reader, const quorel_navigation* asked)
    {
        auto* host = static_cast<WindowHost*>(reader);
        Navigation navigation{
            .uri = asked->uri,
            .kind = navigation_kind(asked->kind),
            .redirect = asked->redirect != 0,
            .new_window = asked->new_window != 0,
            .mouse_button = asked->mouse_button,
            .ctrl = asked->ctrl != 0,
            .shift = asked->shift != 0,
            .meta = asked->meta != 0,
            .alt = asked->alt != 0,
        };
        switch (decide_navigation(navigation, host->m_launch_url)) {
        case LinkDecision::Load: return QUOREL_NAVIGATION_LOAD;
        case LinkDecision::OpenExternally:
            // When the opener fails, a warning is logged and the view stays where it is.
            if (auto opened = opener::open_url(host->m_app, asked->uri); !opened)
                log::warn(LOG_TARGET, "{}", opened.error());
            return QUOREL_NAVIGATION_STAY;
        case LinkDecision::Ignore:
            log::info(LOG_TARGET, "navigation to {} stays off the view", asked->uri);
            return QUOREL_NAVIGATION_STAY;
        }
        // Reached only by a value outside LinkDecision.
        return QUOREL_NAVIGATION_STAY;
    }

    // Only ends the main loop; the window is freed later, when the host is destroyed and calls
    // close.
    static void on_closed(void* reader)
    {
        auto* host = static_cast<WindowHost*>(reader);
        log::info(LOG_TARGET, "window closed");
        host->m_app.main_loop().quit();
    }

    AppHandle m_app;
    std::string m_launch_url;
    const quorel_window_module* m_module;
    // Copied by the module when the window opens.
    quorel_window_events m_events;
    quorel_window* m_window = nullptr;
    std::shared_ptr<OpenWindow> m_open;
};

// One dialog's answer on its way back from the module.
struct PendingAnswer {
    // Wraps the std::function so it can travel through the module as a void* context.
    FileDialogAnswer answer;
};

void on_files_chosen(void* context, int accepted, const char* const* paths, size_t count)
{
    // Takes ownership at once, so the record is freed on both paths.
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(context));
    if (!accepted) {
        pending->answer(std::nullopt);
        return;
    }
    // The paths are copied before returning, because the module's pointers are valid only for this
    // call.
    pending->answer(std::vector<std::string>(paths, paths + count));
}

} // namespace

Result<std::unique_ptr<Shell>, WindowHostError> open_window_host(const WindowHostStart& start)
{
    // The steps run in order: load the module, connect to the display, check the configuration,
    // then create the host. A missing module is Failed and a missing display is NoDisplay.
    auto module = load_module();
    if (!module)
        return Err{WindowHostError{WindowHostError::Kind::Failed, std::move(module).error()}};
    if (!(*module)->init_display())
        return Err{WindowHostError{WindowHostError::Kind::NoDisplay, "no display can be opened"}};
    const auto& windows = start.app.context().config.windows;
    if (windows.empty())
        return Err{WindowHostError{WindowHostError::Kind::Failed, "the configuration has no window"}};
    auto host = std::make_unique<WindowHost>(start.app, start.launch_url, *module);
    // Only the first configured window is opened; a configuration with two windows still opens
    // only windows[0].
    host->open(windows.front(), start.app.context().default_window_icon);
    log::info(LOG_TARGET, "window \"{}\" opened", windows.front().title);
    return std::unique_ptr<Shell>(std::move(host));
}

bool choose_files(const AppHandle& app, const FileDialog& dialog, FileDialogAnswer answer)
{
    auto open = app.try_state<OpenWindow>();
    // When no host registered an OpenWindow, `answer` is dropped unused.
    if (!open)
        return false;
    // `extensions` holds one array of pointers per filter, pointing into `dialog`'s strings. Both
    // it and `filters` need to live only until choose_files on the module returns.
    std::vector<std::vector<const char*>> extensions;
    std::vector<quorel_file_filter> filters;
    for (const auto& filter : dialog.filters) {
        auto& names = extensions.emplace_back();
        for (const auto& extension : filter.extensions)
            names.push_back(extension.c_str());
    }
    for (std::size_t i = 0; i < dialog.filters.size(); ++i)
        filters.push_back({dialog.filters[i].name.c_str(), extensions[i].data(), extensions[i].size()});
    quorel_file_dialog request{
        .title = dialog.title.c_str(),
        .accept_label = dialog.accept_label.c_str(),
        .cancel_label = dialog.cancel_label.c_str(),
        .multiple = dialog.multiple,
        .directory = dialog.directory,
        .filters = filters.data(),
        .filter_count = filters.size(),
    };
    // The PendingAnswer allocated here is freed in on_files_chosen once the user answers.
    open->module->choose_files(open->window, &request, on_files_chosen, new PendingAnswer{std::move(answer)});
    return true;
}

} // namespace platform::window

#include "platform/builder/builder.h"

#include "platform/log/log.h"
#include "platform/loopback_host/loopback_host.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string_view>

namespace platform {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform";
// Async bodies may be blocked in a transfer without time limits; the process still ends.
constexpr std::chrono::milliseconds RUNTIME_SHUTDOWN_GRACE{3000};
// Blocks from this size up are mapped on their own and unmapped when freed. glibc's own threshold
// follows the largest block freed so far (up to 32 MiB), after which blocks of that size come from
// the arena of the thread that asks and stay there once freed: every thread that ever held a copy
// of a large value (a long API key built into a request, a large message) would keep its size.
constexpr int MAPPED_BLOCK_BYTES = 1 << 20;

bool headless_requested()
{
    const char* shell = std::getenv("QUOREL_SHELL");
    return shell && std::string_view(shell) == "headless";
}

} // namespace

Builder::Builder() : m_dispatcher([](Invoke) { return false; }) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher)
{
    m_dispatcher = std::move(dispatcher);
    return *this;
}

Builder& Builder::window_host(WindowHostFactory factory)
{
    m_window_host = std::move(factory);
    return *this;
}

Status<> Builder::run(AppContext context)
{
    // Fixed, it no longer follows the blocks freed (nothing to do when glibc refuses it).
    (void)mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_BYTES);
    auto core = std::make_shared<AppCore>(std::move(context));
    AppHandle app(core);

    // Calls are routed on the main-loop thread: dotted names to their plugin, the rest to the
    // dispatcher; a name nobody takes is answered as not found.
    auto router = [this, app](Invoke invoke) {
        const std::string& name = invoke.command();
        auto dot = name.find('.');
        if (dot == std::string::npos) {
            if (!m_dispatcher(invoke))
                invoke.reject(command_not_found_text(name));
            return;
        }
        std::string_view plugin_name = std::string_view(name).substr(0, dot);
        for (const auto& plugin : m_plugins) {
            if (plugin->name() != plugin_name)
                continue;
            if (!app.context().capability.grants_plugin(plugin_name)) {
                invoke.reject(plugin_not_allowed_text(name));
                return;
            }
            if (!plugin->handle(std::string_view(name).substr(dot + 1), invoke))
                invoke.reject(command_not_found_text(name));
            return;
        }
        invoke.reject(command_not_found_text(name));
    };

    auto host = TRY(LoopbackHost::bind(app, router));
    core->launch_url = host->launch_url();
    std::printf("%s\n", core->launch_url.c_str());
    std::fflush(stdout);
    host->serve();

    std::unique_ptr<Shell> shell;
    if (m_window_host && !headless_requested()) {
        auto window = m_window_host(WindowHostStart{app, core->launch_url});
        if (window)
            shell = std::move(window).value();
        else if (window.error().kind == WindowHostError::Kind::Failed)
            return Err{window.error().text};
        else
            log::info(LOG_TARGET, "no display: running headless; open {}", core->launch_url);
    }
    if (!shell)
        shell = open_headless_host(app);
    core->shell_kind = shell->kind();

    auto stop = [&] {
        host->stop();
        shell.reset();
        if (!core->runtime.shutdown(RUNTIME_SHUTDOWN_GRACE))
            log::warn(LOG_TARGET, "async tasks still running at exit");
    };

    for (const auto& plugin : m_plugins) {
        if (auto status = plugin->initialize(app); !status) {
            stop();
            return Err{fmt::format("plugin {} failed to initialize: {}", plugin->name(), status.error())};
        }
    }
    if (m_setup) {
        if (auto status = m_setup(app); !status) {
            std::string text = fmt::format("setup hook failed: {}", status.error());
            // No call reaches a reader that did not start, while the window shows why.
            host->stop();
            shell->show_start_failure(text);
            stop();
            return Err{std::move(text)};
        }
    }
    core->main_loop.run();
    stop();
    return ok_unit;
}

} // namespace platform

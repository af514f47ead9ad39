/*
 * Starts the application: the builder gets its plugins, the start-up hook, the command dispatcher
 * and the window host, then runs with a context built on a thread of its own; a failed run ends
 * the process through fatal with exit code 1.
 */
#include "src/app/app.h"

#include "config/app_context.h"
#include "platform/builder/builder.h"
#include "platform/plugins/dialog/dialog.h"
#include "platform/plugins/fs/fs.h"
#include "platform/plugins/opener/opener.h"
#include "platform/window/window.h"
#include "src/app/context_thread.h"
#include "src/app/dispatcher/dispatcher.h"
#include "src/app/fatal.h"
#include "src/app/setup/setup.h"
#include "src/portable/portable.h"

#include <optional>

namespace app {

void run()
{
    platform::Builder builder;
    // The opener plugin is handed the data directory derived from the app's path.
    builder.plugin(platform::opener::make_plugin([](const platform::AppHandle& app) { return portable::data_dir(app.path()); }))
        .plugin(platform::dialog::make_plugin())
        .plugin(platform::fs::make_plugin())
        .setup(setup::setup_app)
        .invoke_handler(dispatcher::invoke_handler)
        .window_host(platform::window::open_window_host);

    auto context = build_context_on_thread([] {
        std::optional<platform::AppContext> out;
        config::build_app_context_shim(out, config::embedded_assets());
        return std::move(*out);
    });

    if (auto status = builder.run(std::move(context)); !status)
        fatal("error while running the application: " + status.error());
}

int app_main()
{
    run();
    // Reached only after a successful run, since a failed one exits inside run.
    return 0;
}

} // namespace app

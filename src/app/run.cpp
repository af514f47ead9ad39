#include "src/app/app.h"

#include "config/app_context.h"
#include "platform/builder/builder.h"
#include "src/app/context_thread.h"
#include "src/app/fatal.h"

#include <optional>

namespace app {

void run()
{
    platform::Builder builder;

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
    return 0;
}

} // namespace app

#include "src/app/setup/setup.h"

#include "platform/log/log.h"
#include "src/db/db.h"
#include "src/logging/logging.h"
#include "src/portable/portable.h"
#include "src/secrets/secrets.h"
#include "src/settings/settings.h"
#include "src/transcript/transcript.h"

#include <memory>

namespace app::setup {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib";

} // namespace

platform::Status<> setup_app(const platform::AppHandle& app)
{
    // Logging comes after the store, so a store that cannot be opened fails start-up unlogged.
    std::shared_ptr<db::Db> store = TRY(db::open(portable::data_dir(app.path())));

    // The settings serve only the logging set-up; a store that cannot give them gives the defaults.
    auto loaded = db::load_settings(*store);
    settings::Settings settings = loaded ? std::move(loaded).value() : settings::default_settings();

    // Resolved again here: the store resolved it on its own by the same rule.
    auto data_dir = portable::data_dir(app.path());
    TRY(logging::init_logging(settings.log_level, data_dir));

    // Without a transcript file no LlmLog is managed, and no transcript is written in this run.
    if (auto llm_log = transcript::open_llm_log(data_dir / "llm.log"))
        app.manage<transcript::LlmLog>(std::move(llm_log).value());

    platform::log::info(LOG_TARGET, "Quorel PDF starting — log level: {}", settings.log_level);

    secrets::set_secrets_path(data_dir / "secrets.json");
    app.manage<db::Db>(std::move(store));
    return platform::ok_unit;
}

} // namespace app::setup

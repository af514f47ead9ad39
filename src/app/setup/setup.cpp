#include "src/app/setup/setup.h"

#include "platform/files/files.h"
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
    // The store, the logs and the models hold the user's documents, questions and answers, and the
    // settings decide where the keys go: a folder that another user owns, can write or can swap, or
    // that holds an entry of another user, is refused before anything in it is opened; what an
    // earlier run, an older version or another program left readable to others is made owner-only
    // (new files are created so).
    platform::files::DataFolder folder = TRY(platform::files::take_data_folder(portable::data_dir(app.path())));
    const std::filesystem::path& data_dir = folder.path;

    // Logging comes after the store, so a store that cannot be opened fails start-up unlogged.
    std::shared_ptr<db::Db> store = TRY(db::open(data_dir));

    // The settings serve only the logging set-up; a store that cannot give them gives the defaults.
    auto loaded = db::load_settings(*store);
    settings::Settings settings = loaded ? std::move(loaded).value() : settings::default_settings();

    TRY(logging::init_logging(settings.log_level, data_dir));

    // Without a transcript file no LlmLog is managed, and no transcript is written in this run.
    if (auto llm_log = transcript::open_llm_log(data_dir / "llm.log"))
        app.manage<transcript::LlmLog>(std::move(llm_log).value());

    platform::log::info(LOG_TARGET, "Quorel PDF starting — log level: {}", settings.log_level);
    if (!folder.swept)
        platform::log::warn(LOG_TARGET, "{}", folder.swept.error());
    // The logs, the key file and the debug switch go on without what a link, FIFO, socket or device
    // in their place stands for (only regular files are opened); this is where the user learns why.
    for (const char* name : {"quorel.log", "llm.log", "secrets.json", "debug.json"})
        if (auto checked = platform::files::no_link_or_special_file(data_dir / name); !checked)
            platform::log::error(LOG_TARGET, "{}", checked.error());

    secrets::set_secrets_path(data_dir / "secrets.json");
    app.manage<db::Db>(std::move(store));
    return platform::ok_unit;
}

} // namespace app::setup

/*
 * Loads the saved settings from the managed store, or its error.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

platform::Result<settings::Settings> get_settings(GetSettingsArgs args)
{
    return db::load_settings(*args.state);
}

} // namespace app::commands

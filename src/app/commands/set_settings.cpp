/*
 * Saves the given settings in the managed store, then makes their log level the running one.
 */
#include "src/app/commands/commands.h"
#include "src/logging/logging.h"

namespace app::commands {

platform::Status<> set_settings(SetSettingsArgs args)
{
    TRY(db::save_settings(*args.state, args.settings));
    logging::apply_log_level(args.settings.log_level);
    return platform::ok_unit;
}

} // namespace app::commands

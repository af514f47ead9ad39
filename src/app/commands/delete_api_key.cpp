/*
 * Deletes the key held in the given slot through the key store.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

platform::Status<> delete_api_key(DeleteApiKeyArgs args)
{
    secrets::delete_api_key(args.slot);
    return platform::ok_unit;
}

} // namespace app::commands

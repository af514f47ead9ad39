/*
 * Stores the key in the given slot through the key store.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

platform::Status<> set_api_key(SetApiKeyArgs args)
{
    secrets::set_api_key(args.slot, args.key);
    return platform::ok_unit;
}

} // namespace app::commands

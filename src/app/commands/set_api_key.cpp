#include "src/app/commands/commands.h"

namespace app::commands {

platform::Status<> set_api_key(SetApiKeyArgs args)
{
    return secrets::set_api_key(args.slot, args.key);
}

} // namespace app::commands

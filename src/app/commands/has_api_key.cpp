/*
 * Answers whether the key store holds a key for this slot.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

bool has_api_key(HasApiKeyArgs args)
{
    return secrets::has_api_key(args.slot);
}

} // namespace app::commands

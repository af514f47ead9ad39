/*
 * Asks the managed store whether the document is indexed under this embedder id.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

bool is_indexed(IsIndexedArgs args)
{
    return db::is_indexed(*args.state, args.file_hash, args.embed_id);
}

} // namespace app::commands

/*
 * Deletes one document, by its file hash, from the managed store.
 */
#include "src/app/commands/commands.h"

namespace app::commands {

platform::Status<> delete_document(DeleteDocumentArgs args)
{
    return db::delete_document(*args.state, args.file_hash);
}

} // namespace app::commands

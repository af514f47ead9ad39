#include "src/app/commands/commands.h"
#include "src/audit/audit.h"
#include "src/portable/portable.h"

namespace app::commands {

// `fileHash` comes from the page; the audit module refuses anything but a document identity, so
// the argument never reaches the path as given.
platform::Status<> write_audit_file(WriteAuditFileArgs args)
{
    return audit::write_audit_file(portable::data_dir(args.app.path()), args.file_hash, args.content);
}

} // namespace app::commands

/*
 * Answers whether auditing is on for the data directory derived from the application's path.
 */
#include "src/app/commands/commands.h"
#include "src/audit/audit.h"
#include "src/portable/portable.h"

namespace app::commands {

bool is_audit_enabled(IsAuditEnabledArgs args)
{
    return audit::is_audit_enabled(portable::data_dir(args.app.path()));
}

} // namespace app::commands

/*
 * Reports one model's status in the data directory derived from the application's path.
 */
#include "src/app/commands/commands.h"
#include "src/models/models.h"
#include "src/portable/portable.h"

namespace app::commands {

platform::Result<models::ModelStatus> model_status_cmd(ModelStatusCmdArgs args)
{
    return models::model_status(portable::data_dir(args.app.path()), args.model_id);
}

} // namespace app::commands

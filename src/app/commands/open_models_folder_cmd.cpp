#include "platform/files/files.h"
#include "platform/plugins/opener/opener.h"
#include "src/app/commands/commands.h"
#include "src/models/models.h"
#include "src/portable/portable.h"

#include <system_error>

namespace app::commands {

platform::Status<> open_models_folder_cmd(OpenModelsFolderCmdArgs args)
{
    // The id is checked to be one plain folder name before anything is created.
    const std::filesystem::path folder = TRY(models::folder_to_open(portable::data_dir(args.app.path()), args.model_id));
    std::error_code error;
    platform::files::create_private_folders(folder, error);
    if (error)
        return platform::Err{error.message()};
    return platform::opener::reveal_item_in_dir(args.app, std::filesystem::absolute(folder));
}

} // namespace app::commands

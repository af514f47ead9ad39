#include "platform/files/files.h"
#include "platform/plugins/opener/opener.h"
#include "src/app/commands/commands.h"
#include "src/models/models.h"
#include "src/portable/portable.h"

namespace app::commands {

platform::Status<> open_models_folder_cmd(OpenModelsFolderCmdArgs args)
{
    // The id is checked to be one plain folder name before anything is created; the folders are
    // created without following a link.
    const std::filesystem::path data_dir = portable::data_dir(args.app.path());
    const std::filesystem::path folder = TRY(models::folder_to_open(data_dir, args.model_id));
    TRY(platform::files::Folder::open(data_dir, folder.lexically_relative(data_dir), /*create=*/true));
    return platform::opener::reveal_item_in_dir(args.app, std::filesystem::absolute(folder));
}

} // namespace app::commands

// download_model_cmd: installs one catalogued model into the data directory, reporting byte progress
// on the call's channel (one message per file found present and per body chunk written).
#include "src/app/commands/commands.h"
#include "src/models/models.h"
#include "src/portable/portable.h"

#include <fmt/format.h>

namespace app::commands {

namespace {

// A message could not be handed to the page: the call was already answered or the page went away.
constexpr std::string_view CHANNEL_CLOSED_TEXT = "failed to send on the download channel: the call is closed";

} // namespace

platform::Status<> download_model_cmd(DownloadModelCmdArgs args)
{
    const models::ModelCatalogEntry* entry = models::find_model(args.model_id);
    if (entry == nullptr)
        return platform::Err{fmt::format("Unknown model id: {}", args.model_id)};
    return models::download_model(
        portable::data_dir(args.app.path()), *entry,
        [&](uint64_t done_bytes, uint64_t total_bytes, std::string_view file) -> platform::Status<> {
            if (!args.progress.send(DownloadProgress{done_bytes, total_bytes, std::string(file)}))
                return platform::Err{std::string(CHANNEL_CLOSED_TEXT)};
            return platform::ok_unit;
        });
}

} // namespace app::commands

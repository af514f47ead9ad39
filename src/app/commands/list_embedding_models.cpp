/*
 * Lists every catalogued model with its id, label, dimensions and its status in the data
 * directory; the first status that cannot be read fails the whole call, and no partial list is
 * returned.
 */
#include "src/app/commands/commands.h"
#include "src/models/models.h"
#include "src/portable/portable.h"

namespace app::commands {

platform::Result<std::vector<models::EmbeddingModelInfo>> list_embedding_models(ListEmbeddingModelsArgs args)
{
    const std::filesystem::path data_dir = portable::data_dir(args.app.path());
    std::vector<models::EmbeddingModelInfo> list;
    list.reserve(models::MODEL_CATALOGUE.size());
    for (const models::ModelCatalogEntry& entry : models::MODEL_CATALOGUE) {
        models::ModelStatus status = TRY(models::model_status(data_dir, entry.id));
        list.push_back({std::string(entry.id), std::string(entry.label), entry.dimensions, std::move(status)});
    }
    return list;
}

} // namespace app::commands

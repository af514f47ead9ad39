/*
 * Picks the embedder that the settings select and builds it, telling an optional listener the
 * choice first. The remote branch reads the stored embed key before telling. The local branch
 * finds the catalogue entry and resolves its model folder under the app's data directory before
 * telling, then builds the embedder there.
 */
#include "src/llm/embed/selection/selection.h"

#include "src/llm/embed/local/local.h"
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/models/models.h"
#include "src/portable/portable.h"
#include "src/secrets/secrets.h"

#include <fmt/format.h>

namespace llm::embed::selection {

namespace {

void tell(const ChoiceListener& on_choice, const Choice& choice)
{
    // An empty listener is skipped, since calling an empty std::function would throw.
    if (on_choice)
        on_choice(choice);
}

} // namespace

platform::Result<std::unique_ptr<Embedder>> build_embedder(const settings::Settings& settings,
                                                           const platform::AppHandle& app,
                                                           const ChoiceListener& on_choice)
{
    if (settings.embed_backend == REMOTE_BACKEND) {
        // An absent URL or model is passed on as an empty string; nothing here rejects it.
        const std::string base_url = settings.embed_base_url.value_or("");
        const std::string model = settings.embed_model_remote.value_or("");
        std::optional<std::string> key = TRY(secrets::get_api_key(secrets::KeySlot::Embed));
        // The choice holds views into these locals, so a listener must copy anything it keeps past
        // the call.
        tell(on_choice, RemoteChoice{base_url, model});
        return std::unique_ptr<Embedder>(std::make_unique<openai_compat::RemoteEmbedder>(
            base_url, key.value_or(""), model, REMOTE_EMBED_DIMENSIONS));
    }

    const models::ModelCatalogEntry* entry = models::find_model(settings.embed_model);
    if (!entry)
        return platform::Err{fmt::format("Unknown embedding model: {}", settings.embed_model)};
    const std::filesystem::path data_dir = portable::data_dir(app.path());
    const std::filesystem::path dir = models::model_dir(data_dir, entry->id);
    tell(on_choice, LocalChoice{entry->id, dir});
    // create's error text passes up unchanged, and the LocalEmbedder pointer is converted to an
    // Embedder pointer.
    return std::unique_ptr<Embedder>(TRY(local::LocalEmbedder::create(*entry, data_dir, app.runtime())));
}

} // namespace llm::embed::selection

// Choosing and building the embedder that the settings select: the remote embedder when
// `embed_backend` is exactly "remote", the local embedder of the catalogued `embed_model`
// otherwise. Every command that embeds builds its own at its start and drops it at its end; nothing
// is kept between calls. Runs on the calling command task's thread (building a local embedder reads
// and initialises its model there).
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"
#include "src/llm/embed/embed.h"
#include "src/settings/settings.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace llm::embed::selection {

// The `embed_backend` that selects the remote embedder.
inline constexpr std::string_view REMOTE_BACKEND = "remote";

// What was chosen, told to the caller after the remote key was read or the catalogue entry found,
// and before the embedder is built.
struct RemoteChoice {
    std::string_view base_url; // as configured: empty when absent, trailing slashes still there
    std::string_view model;
};
struct LocalChoice {
    std::string_view model_id;
    const std::filesystem::path& model_dir;
};
using Choice = std::variant<RemoteChoice, LocalChoice>;
using ChoiceListener = std::function<void(const Choice&)>;

// The remote embedder gets the stored "embed" key (none stored: the empty key) and
// REMOTE_EMBED_DIMENSIONS; the local one the model folder <data dir>/models/<id>. Fails with the key
// store's text (remote only), "Unknown embedding model: <id>", or the local embedder's text.
platform::Result<std::unique_ptr<Embedder>> build_embedder(const settings::Settings& settings,
                                                           const platform::AppHandle& app,
                                                           const ChoiceListener& on_choice = {});

} // namespace llm::embed::selection

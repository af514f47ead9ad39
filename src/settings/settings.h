// The ten user settings of the assistant: the record with its defaults, its JSON form (members in
// declared order under camel-case names; reading accepts the object or the array of ten values),
// and its store form, one key-value row per field in the table `settings`. No I/O, no SQL; any
// thread. The back end keeps no copy in memory: every reader loads the settings from the store.
//
// Store form: strings as they are; `top_k` as its decimal text ("-3", no plus sign); `configured`
// as "true" or "false"; an absent optional field has no row written for it (an earlier row stays),
// and one given as the empty text is stored empty and reads back as absent: that is how a cleared
// field is saved.
#pragma once

#include "platform/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings {

// A default-constructed Settings holds the defaults.
struct Settings {
    std::string chat_base_url = "https://api.openai.com/v1";
    std::string chat_model = "gpt-4o-mini";
    std::string embed_backend = "local"; // "remote" selects the remote embedder, anything else the local one
    std::string embed_model = "nomic-embed-text-v1.5";
    std::optional<std::string> embed_base_url;
    std::optional<std::string> embed_model_remote;
    int64_t top_k = 6;
    std::string persona = "Explain simply";
    bool configured = false;
    std::string log_level = "info";
    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The store keys.
inline constexpr std::string_view KEY_CHAT_BASE_URL = "chat_base_url";
inline constexpr std::string_view KEY_CHAT_MODEL = "chat_model";
inline constexpr std::string_view KEY_EMBED_BACKEND = "embed_backend";
inline constexpr std::string_view KEY_EMBED_MODEL = "embed_model";
inline constexpr std::string_view KEY_EMBED_BASE_URL = "embed_base_url";
inline constexpr std::string_view KEY_EMBED_MODEL_REMOTE = "embed_model_remote";
inline constexpr std::string_view KEY_TOP_K = "top_k";
inline constexpr std::string_view KEY_PERSONA = "persona";
inline constexpr std::string_view KEY_CONFIGURED = "configured";
inline constexpr std::string_view KEY_LOG_LEVEL = "log_level";

// The rows to write, in writing order: the eight fields that always have a value, then
// `embed_base_url` and `embed_model_remote` when present.
std::vector<std::pair<std::string_view, std::string>> store_rows(const Settings& settings);

// Applies one stored row. A `top_k` that is not a signed 64-bit decimal (an optional sign, then
// ASCII digits only) reads as 6; `configured` is true only for the exact text "true"; a key that
// names no field is ignored.
void apply_stored_row(Settings& settings, std::string_view key, std::string_view value);

} // namespace settings

template <>
struct platform::json::Record<settings::Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::tuple{
        field("chatBaseUrl", &settings::Settings::chat_base_url),
        field("chatModel", &settings::Settings::chat_model),
        field("embedBackend", &settings::Settings::embed_backend),
        field("embedModel", &settings::Settings::embed_model),
        field("embedBaseUrl", &settings::Settings::embed_base_url),
        field("embedModelRemote", &settings::Settings::embed_model_remote),
        field("topK", &settings::Settings::top_k),
        field("persona", &settings::Settings::persona),
        field("configured", &settings::Settings::configured),
        field("logLevel", &settings::Settings::log_level),
    };
};

// test_connection: two probes with the stored settings, one after the other, each reported on its
// own. The chat probe sends a one-word request and needs one streamed item; the embedding probe
// embeds one short text with the embedder the settings select. Only the settings load, a key-store
// failure on the remote embedding path and a model id the catalogue does not know fail the call;
// every other failure is the probe's text in the result.
//
// A typed key (non-empty `chatKey`, `embedKey`) takes the place of the stored key of its probe, and
// the key store is then not read for it; an empty one counts as not given.
#include "src/app/commands/commands.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/llm/embed/selection/selection.h"

#include <array>

namespace app::commands {

namespace {

constexpr std::string_view CONNECTION_TEST_SYSTEM_PROMPT = "You are a helpful assistant.";
constexpr std::string_view CHAT_PROBE_MESSAGE = "hi";
constexpr std::string_view EMBED_PROBE_TEXT = "test";

constexpr std::string_view NO_API_KEY_TEXT = "No API key set";
constexpr std::string_view NO_RESPONSE_TEXT = "No response";

std::optional<std::string> typed(const std::optional<std::string>& key)
{
    if (key && !key->empty())
        return key;
    return std::nullopt;
}

// The chat probe's failure text, or none when a first piece arrived.
std::optional<std::string> probe_chat(const settings::Settings& settings, const std::optional<std::string>& chat_key)
{
    std::optional<std::string> key = typed(chat_key);
    if (!key) {
        // A stored key is used as it is, even an empty one; a store that cannot be read counts as none.
        auto stored = secrets::get_api_key(secrets::KeySlot::Chat);
        if (stored)
            key = std::move(stored).value();
    }
    if (!key)
        return std::string(NO_API_KEY_TEXT);

    llm::chat::openai_compat::ChatClient client(settings.chat_base_url, std::move(*key), settings.chat_model);
    const std::array messages{records::ChatMessage{records::ChatRole::User, std::string(CHAT_PROBE_MESSAGE)}};
    auto stream = client.stream_chat(CONNECTION_TEST_SYSTEM_PROMPT, messages, std::nullopt);
    if (!stream)
        return stream.error().display();
    // One item decides; the rest of the answer is not read, and dropping the stream closes it. Any
    // error item (an error line, a body that is no stream, a broken body) is only "No response".
    auto first = stream.value().next();
    if (!first || !first->ok())
        return std::string(NO_RESPONSE_TEXT);
    return std::nullopt;
}

struct EmbedderOutcome {
    std::unique_ptr<llm::embed::Embedder> embedder; // null when building it failed
    std::string failure;
};

// The embedder of the probe. A failure to build a chosen local embedder is the probe's outcome; a
// failure before the choice (the key store, an unknown model) fails the call.
platform::Result<EmbedderOutcome> probe_embedder(const settings::Settings& settings, const platform::AppHandle& app,
                                                 const std::optional<std::string>& embed_key)
{
    if (settings.embed_backend == llm::embed::selection::REMOTE_BACKEND) {
        if (std::optional<std::string> key = typed(embed_key)) {
            return EmbedderOutcome{std::make_unique<llm::embed::openai_compat::RemoteEmbedder>(
                                       settings.embed_base_url.value_or(""), std::move(*key),
                                       settings.embed_model_remote.value_or(""), llm::embed::REMOTE_EMBED_DIMENSIONS),
                                   {}};
        }
    }
    bool chosen = false;
    auto built = llm::embed::selection::build_embedder(settings, app, [&](const auto&) { chosen = true; });
    if (built)
        return EmbedderOutcome{std::move(built).value(), {}};
    if (!chosen)
        return platform::Err{std::move(built).error()};
    return EmbedderOutcome{nullptr, std::move(built).error()};
}

} // namespace

platform::Result<ConnectionTestResult> test_connection(TestConnectionArgs args)
{
    const settings::Settings settings = TRY(db::load_settings(*args.state));
    ConnectionTestResult result;

    result.chat_err = probe_chat(settings, args.chat_key);
    result.chat_ok = !result.chat_err;

    EmbedderOutcome outcome = TRY(probe_embedder(settings, args.app, args.embed_key));
    if (!outcome.embedder) {
        result.embed_err = std::move(outcome.failure);
        return result;
    }
    const std::array texts{std::string(EMBED_PROBE_TEXT)};
    auto vectors = outcome.embedder->embed(texts, llm::embed::EmbedKind::Query);
    if (vectors)
        result.embed_ok = true;
    else
        result.embed_err = vectors.error().display();
    return result;
}

} // namespace app::commands

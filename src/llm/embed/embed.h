// The embedding interface shared by every backend: `Embedder`, the kind of text (`EmbedKind`), the
// embedding ids that name the backend and model behind stored vectors, and `LlmError`, the one error
// type of the chat client and of every embedder. No HTTP, no model files, no store here.
//
// Threads: an embedder is built, used and dropped by the one command task that owns it. `embed`
// blocks that task's thread until the vectors are there: call it from a command task of the task
// runtime, never from the main-loop thread. The local embedder hands its work to the runtime's pool
// for blocking work and waits for it; the remote embedder makes its request on the calling thread.
#pragma once

#include "platform/base/result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm::embed {

// The vector length every caller gives the remote embedder, whatever model the endpoint serves.
inline constexpr std::size_t REMOTE_EMBED_DIMENSIONS = 1536;

// What a text is embedded as. The local embedder puts the model's passage or query prefix before
// the text; the remote embedder sends texts unchanged whatever the kind.
enum class EmbedKind : int { Document = 0, Query = 1 };

// "Document" or "Query": how log lines print the kind.
std::string_view debug_form(EmbedKind kind);

// The failure of a chat-completion request or of an embedding call. `text` is the payload of
// Network and Provider and empty for the others; `display()` is the text the user sees.
struct LlmError {
    enum class Kind { Auth, RateLimited, Network, Provider };

    Kind kind = Kind::Provider;
    std::string text;

    static LlmError auth() { return {Kind::Auth, {}}; }
    static LlmError rate_limited() { return {Kind::RateLimited, {}}; }
    static LlmError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static LlmError provider(std::string text) { return {Kind::Provider, std::move(text)}; }

    std::string display() const;
    bool operator==(const LlmError&) const = default;
};

using Vectors = std::vector<std::vector<float>>;

// An embedding backend, held by its command as an owned object behind this interface.
class Embedder {
public:
    virtual ~Embedder() = default;

    // The embedding id, stored with a document's vectors (see below).
    virtual std::string id() const = 0;
    // The vector length the embedder stands for, fixed when it is built; nothing compares it with
    // the length of the vectors that `embed` returns.
    virtual std::size_t dimensions() const = 0;
    // One vector per text, in the order of the texts, or the failure. Blocks the calling thread;
    // `texts` is only borrowed for the call.
    virtual platform::Result<Vectors, LlmError> embed(std::span<const std::string> texts, EmbedKind kind) = 0;
};

// Embedding ids. A document counts as indexed only for the id it was indexed under, so the two
// forms never meet: "local:" + catalogue model id, and "remote:" + base URL + "/" + model name,
// where the base URL is the one the remote embedder keeps (every trailing "/" removed).
std::string local_embedding_id(std::string_view model_id);
std::string remote_embedding_id(std::string_view base_url_without_trailing_slashes, std::string_view model);

} // namespace llm::embed

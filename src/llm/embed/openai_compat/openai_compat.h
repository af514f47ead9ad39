// RemoteEmbedder: the Embedder over an OpenAI-compatible embeddings endpoint. All texts of one
// `embed` call go in one request; nothing is logged, retried or cached. Runs on the calling command
// task's thread, which `embed` blocks while the request is under way.
//
// Request: POST <base URL>/embeddings with the headers of the chat client (Content-Type, and a
// bearer Authorization only when a key is set) and the compact body
//   {"model":"<model>","input":["<text>",...]}
// the texts unchanged whatever the EmbedKind. Response (other fields ignored; a record may also be a
// JSON array of its fields in order):
//   {"data":[{"embedding":[0.1,-0.2,...]},...]}
// one vector per element of "data", in that order, whatever their number or length. A successful
// status whose body is not that gives Network "error decoding response body"; failing statuses map
// as llm::openai_compat::post_json says.
#pragma once

#include "platform/http/http.h"
#include "src/llm/embed/embed.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace llm::embed::openai_compat {

class RemoteEmbedder final : public Embedder {
public:
    // Removes every trailing "/" of the base URL, as the chat client does; cannot fail. Every caller
    // gives REMOTE_EMBED_DIMENSIONS.
    RemoteEmbedder(std::string_view base_url, std::string api_key, std::string model, std::size_t dimensions);

    // "remote:<base URL>/<model>"
    std::string id() const override;
    std::size_t dimensions() const override { return m_dimensions; }
    platform::Result<Vectors, LlmError> embed(std::span<const std::string> texts, EmbedKind kind) override;

private:
    std::string m_base_url;
    std::string m_api_key;
    std::string m_model;
    std::size_t m_dimensions;
    platform::http::Client m_client;
};

} // namespace llm::embed::openai_compat

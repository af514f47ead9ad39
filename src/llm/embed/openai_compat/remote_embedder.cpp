/*
 * Sends all texts of an embed call to the endpoint's /embeddings route as one JSON POST and turns
 * the reply into vectors. The request keeps its fields in order, and the headers and the mapping
 * of failing statuses come from the chat client's helpers. The reply is read leniently: a record
 * may be an object with the named key or a one-element array. Any body that does not fit this
 * shape becomes a Network error.
 */
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/llm/openai_compat/openai_compat.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace llm::embed::openai_compat {

namespace {

using Json = nlohmann::json;

// The one field of a record read from an object by name or from a one-element array.
const Json* only_field(const Json& record, const char* name)
{
    // Reading an object by name returns a pointer into `record`, so the result is valid only while
    // `record` lives.
    if (record.is_object()) {
        auto found = record.find(name);
        return found == record.end() ? nullptr : &*found;
    }
    // Only an array of exactly one element is accepted; other sizes and other JSON types give
    // null.
    if (record.is_array() && record.size() == 1)
        return &record[0];
    return nullptr;
}

// EmbedResponse {"data": [EmbedData]}, EmbedData {"embedding": [32-bit float]}.
std::optional<Vectors> read_embed_response(const Json& response)
{
    // Each shape mismatch below returns nullopt, and the caller reports that as "error decoding
    // response body".
    const Json* data = only_field(response, "data");
    if (!data || !data->is_array())
        return std::nullopt;
    Vectors vectors;
    vectors.reserve(data->size());
    for (const auto& element : *data) {
        const Json* embedding = only_field(element, "embedding");
        if (!embedding || !embedding->is_array())
            return std::nullopt;
        std::vector<float>& vector = vectors.emplace_back();
        vector.reserve(embedding->size());
        for (const auto& number : *embedding) {
            if (!number.is_number())
                return std::nullopt;
            // Integers are accepted as well; each number is read as a double and then narrowed to
            // float.
            vector.push_back(static_cast<float>(number.get<double>()));
        }
    }
    return vectors;
}

} // namespace

RemoteEmbedder::RemoteEmbedder(std::string_view base_url, std::string api_key, std::string model, std::size_t dimensions)
    : m_base_url(llm::openai_compat::trim_trailing_slashes(base_url)), m_api_key(std::move(api_key)),
      m_model(std::move(model)), m_dimensions(dimensions)
{
}

std::string RemoteEmbedder::id() const
{
    return remote_embedding_id(m_base_url, m_model);
}

// The kind goes unnamed because remote texts are sent unchanged.
platform::Result<Vectors, LlmError> RemoteEmbedder::embed(std::span<const std::string> texts, EmbedKind)
{
    std::string url = fmt::format("{}/embeddings", m_base_url);
    // An ordered_json keeps "model" before "input" in the serialized body.
    nlohmann::ordered_json request;
    request["model"] = m_model;
    // Setting an explicit array means an empty `texts` sends "input":[] rather than null.
    request["input"] = nlohmann::ordered_json::array();
    for (const auto& text : texts)
        request["input"].push_back(text);
    auto headers = TRY(llm::openai_compat::request_headers(m_api_key));
    // Invalid UTF-8 in a text is sent as U+FFFD rather than failing the request.
    std::string body_text = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto response = TRY(llm::openai_compat::post_json(m_client, url, std::move(headers), std::move(body_text)));

    auto body = response.read_all();
    if (!body.ok())
        return platform::Err{LlmError::network(body.error().text)}; // a broken or a stalled body
    // Parsing with exceptions off turns malformed JSON into a discarded value instead of a throw.
    Json parsed = Json::parse(body.value(), nullptr, false);
    std::optional<Vectors> vectors = parsed.is_discarded() ? std::nullopt : read_embed_response(parsed);
    if (!vectors)
        return platform::Err{LlmError::network("error decoding response body")};
    return std::move(*vectors);
}

} // namespace llm::embed::openai_compat

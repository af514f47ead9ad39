/*
 * Builds the JSON value of a ChatEvent by visiting its variant and writing a "kind" member, plus a
 * "data" member for every kind but done. Also wraps the generic write and read of a quad list for
 * the store.
 */
#include "src/records/records_json.h"

namespace platform::json {

Value Writer<records::ChatEvent>::to_value(const records::ChatEvent& event)
{
    Value object = Value::object();
    std::visit([&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // The branch is picked at compile time from the alternative's type; the final else can
        // only be Error, the one type left.
        if constexpr (std::is_same_v<P, records::ChatEvent::Sources>) {
            object.emplace("kind", "sources");
            object.emplace("data", json::to_value(payload.sources));
        } else if constexpr (std::is_same_v<P, records::ChatEvent::Token>) {
            object.emplace("kind", "token");
            object.emplace("data", payload.text);
        } else if constexpr (std::is_same_v<P, records::ChatEvent::Done>) {
            object.emplace("kind", "done");
        } else {
            object.emplace("kind", "error");
            object.emplace("data", payload.text);
        }
    }, event.value);
    return object;
}

} // namespace platform::json

namespace records {

std::string quads_to_json(const std::vector<Quad>& quads)
{
    return platform::json::write(quads);
}

platform::Result<std::vector<Quad>> quads_from_json(std::string_view text)
{
    return platform::json::read_text<std::vector<Quad>>(text);
}

} // namespace records

// The JSON forms of the records of the UI boundary: their descriptions for platform/json (member
// names in declared order; reading accepts the object or the array form), the written form of a
// ChatEvent, and the stored form of a chunk's quads.
//
// ChatEvent, one message of the ask channel: {"kind":"sources","data":[ChatSource...]},
// {"kind":"token","data":"text"}, {"kind":"done"} (no data member), {"kind":"error","data":"text"}.
#pragma once

#include "platform/json/json.h"
#include "src/records/records.h"

template <>
struct platform::json::Record<records::Quad> {
    static constexpr std::string_view name = "Quad";
    static constexpr auto fields = std::tuple{
        field("x0", &records::Quad::x0),
        field("y0", &records::Quad::y0),
        field("x1", &records::Quad::x1),
        field("y1", &records::Quad::y1),
    };
};

template <>
struct platform::json::Record<records::TextSpan> {
    static constexpr std::string_view name = "TextSpan";
    static constexpr auto fields = std::tuple{
        field("text", &records::TextSpan::text),
        field("quads", &records::TextSpan::quads),
    };
};

template <>
struct platform::json::Record<records::PageExtraction> {
    static constexpr std::string_view name = "PageExtraction";
    static constexpr auto fields = std::tuple{
        field("page", &records::PageExtraction::page),
        field("spans", &records::PageExtraction::spans),
        field("hasText", &records::PageExtraction::has_text),
    };
};

template <>
struct platform::json::Enumeration<records::ChatRole> {
    static constexpr std::string_view name = "ChatRole";
    static constexpr std::array variants = {
        Variant<records::ChatRole>{"system", records::ChatRole::System},
        Variant<records::ChatRole>{"user", records::ChatRole::User},
        Variant<records::ChatRole>{"assistant", records::ChatRole::Assistant},
    };
};

template <>
struct platform::json::Record<records::ChatMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr auto fields = std::tuple{
        field("role", &records::ChatMessage::role),
        field("content", &records::ChatMessage::content),
    };
};

template <>
struct platform::json::Record<records::ChatSource> {
    static constexpr std::string_view name = "ChatSource";
    static constexpr auto fields = std::tuple{
        field("idx", &records::ChatSource::idx),
        field("chunk_id", &records::ChatSource::chunk_id),
        field("page", &records::ChatSource::page),
        field("snippet", &records::ChatSource::snippet),
        field("quads", &records::ChatSource::quads),
    };
};

template <>
struct platform::json::Writer<records::ChatEvent> {
    static Value to_value(const records::ChatEvent& event);
};

namespace records {

// A chunk's quads as the store keeps them: the compact JSON array of Quad objects.
std::string quads_to_json(const std::vector<Quad>& quads);
platform::Result<std::vector<Quad>> quads_from_json(std::string_view text);

} // namespace records

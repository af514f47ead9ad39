// Strict readers for the fields of tokenizer.json components: a missing field or one of the wrong
// type is an error naming the component and the field, never a quiet default.
#pragma once

#include "platform/base/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace platform::embedding::json_fields {

using Json = nlohmann::json;

// Builds the error prefix: component "Strip" and field "strip_left" give "Strip field
// 'strip_left'".
inline std::string where(std::string_view component, std::string_view field) {
    return std::string(component) + " field '" + std::string(field) + "'";
}

// Returns a pointer into object, so it is good only while object lives and is unchanged.
inline Result<const Json*> field(const Json& object, std::string_view component, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end())
        return Err(where(component, name) + " is missing");
    return &*it;
}

inline Result<std::string> string(const Json& object, std::string_view component, std::string_view name) {
    const Json* value = TRY(field(object, component, name));
    if (!value->is_string())
        return Err(where(component, name) + " must be a string");
    return value->get<std::string>();
}

inline Result<bool> boolean(const Json& object, std::string_view component, std::string_view name) {
    const Json* value = TRY(field(object, component, name));
    if (!value->is_boolean())
        return Err(where(component, name) + " must be true or false");
    return value->get<bool>();
}

// An optional field: absent or null gives the default.
inline Result<bool> boolean_or(const Json& object, std::string_view component, std::string_view name, bool fallback) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        return Err(where(component, name) + " must be true or false");
    return it->get<bool>();
}

// Returns an empty optional rather than a default so the caller can tell "not given" from false;
// parse_normalizer uses this for strip_accents.
inline Result<std::optional<bool>> optional_boolean(const Json& object, std::string_view component,
                                                    std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::optional<bool>();
    if (!it->is_boolean())
        return Err(where(component, name) + " must be true, false or null");
    return std::optional<bool>(it->get<bool>());
}

// is_number_integer accepts signed and unsigned JSON integers but rejects a value such as 3.0,
// which the library stores as a float.
inline Result<int64_t> integer(const Json& object, std::string_view component, std::string_view name) {
    const Json* value = TRY(field(object, component, name));
    if (!value->is_number_integer())
        return Err(where(component, name) + " must be an integer");
    return value->get<int64_t>();
}

// Returns the list itself rather than a copy, so callers iterate it in place.
inline Result<const Json*> array(const Json& object, std::string_view component, std::string_view name) {
    const Json* value = TRY(field(object, component, name));
    if (!value->is_array())
        return Err(where(component, name) + " must be a list");
    return value;
}

// The "type" of a component object.
inline Result<std::string> type_of(const Json& object, std::string_view component) {
    // Without this check a list or string would be reported as missing "type" rather than as the
    // wrong kind of value.
    if (!object.is_object())
        return Err(std::string(component) + " must be an object");
    return string(object, component, "type");
}

} // namespace platform::embedding::json_fields

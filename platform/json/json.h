// Reading and writing JSON by type, over nlohmann::json. A record describes its fields once (a
// `Record<T>` specialisation: the JSON member names and the members they fill, in declared order)
// and an enumeration its variants (`Enumeration<E>`); this layer does the rest. Errors are values
// whose display texts follow the well-known serde_json messages. No I/O; any thread.
//
// What is read, per C++ type:
//   bool                a JSON boolean ("a boolean")
//   std::string         a JSON string ("a string")
//   float               any JSON number, rounded to the nearest 32-bit float ("f32")
//   uint32_t, uint64_t  a whole number written without fraction or exponent, in range ("u32", "u64")
//   int64_t             likewise ("i64")
//   std::optional<T>    null (no value) or a T; a missing member of that type is no value
//   std::vector<T>      an array of T ("a sequence"); the first bad element fails the whole list
//   a Record<T>         an object (members by exact name, in any order, unknown ones skipped;
//                       every non-optional field required) or an array of the fields in order
//                       ("struct <Name>", "struct <Name> with <n> elements")
//   an Enumeration<E>   the variant's name as a string, or an object with that one key holding null
//                       ("string or map")
// A repeated member can only be told in JSON text: `read_text` keeps an object's members in
// document order with repetitions, and a field named twice fails there; in a parsed value the last
// one has already won.
//
// What is written: compact JSON, records as objects in declared order, floats in the shortest form
// that reads back to the same 32-bit value, non-finite floats as null, an absent optional as null,
// strings with only the escapes JSON requires (invalid UTF-8 becomes U+FFFD), raw UTF-8 otherwise.
#pragma once

#include "platform/base/result.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::json {

// One field of a record: its JSON member name and the member it fills.
template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;
    std::string_view name;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member)
{
    return {name, member};
}

// Specialise with `static constexpr std::string_view name` (the type name in messages: "Quad") and
// `static constexpr auto fields = std::tuple{field("x0", &Quad::x0), ...}` in declared order.
template <class T>
struct Record;

template <class E>
struct Variant {
    std::string_view name;
    E value;
};

// Specialise with `static constexpr std::string_view name` and
// `static constexpr std::array variants = {Variant<E>{"system", E::System}, ...}` in order.
template <class E>
struct Enumeration;

// The value that writing builds: objects keep their members in insertion order, and numbers in
// floating-point form are 32-bit floats, which `dump` writes in their shortest form.
using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                   std::uint64_t, float>;

// Specialise with `static Value to_value(const T&)` for a type whose written form is not its
// record form (a tagged union).
template <class T>
struct Writer;

// Reads a value parsed by nlohmann::json, such as an argument of a command call.
template <class T>
Result<T> read(const nlohmann::json& value);

// Parses JSON text and reads it; invalid JSON fails with the parser's message.
template <class T>
Result<T> read_text(std::string_view text);

template <class T>
Value to_value(const T& value);

// Compact JSON text of a written value.
std::string dump(const Value& value);

// How error texts name a value of a call: its type, with the value itself for a scalar
// ("integer `5`", "string \"x\"", "map"), a long string only by a prefix.
std::string describe(const nlohmann::json& value);

// The start of the compact JSON text of `value`, ending in "…" where it was cut: how error texts
// quote a value that may be huge or nested without bound. Never walks deeper than the text it
// writes.
std::string text_prefix(const nlohmann::json& value);

template <class T>
std::string write(const T& value)
{
    return dump(to_value(value));
}

namespace detail {

// An object map for JSON text that keeps every member in document order, repeated names included.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct MultiMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
    using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
    // The parser adds each member through this operator.
    T& operator[](const Key& key)
    {
        this->emplace_back(key, T{});
        return this->back().second;
    }
};
using TextValue = nlohmann::basic_json<MultiMap>;

Result<TextValue> parse_text(std::string_view text);

// The message texts.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
// "floating point `5.0`": the shortest round-trip digits in plain decimal, with ".0" when whole.
std::string describe_float(double value);
// "string \"x\"": quoted, with quotation marks, backslashes and control characters escaped; a
// long string only by its start, ending in "…".
std::string describe_string(std::string_view value);

template <class J>
std::string unexpected(const J& v)
{
    using nlohmann::detail::value_t;
    switch (v.type()) {
    case value_t::null:
        return "null";
    case value_t::boolean:
        return *v.template get_ptr<const typename J::boolean_t*>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_unsigned:
        return fmt::format("integer `{}`", *v.template get_ptr<const typename J::number_unsigned_t*>());
    case value_t::number_integer:
        return fmt::format("integer `{}`", *v.template get_ptr<const typename J::number_integer_t*>());
    case value_t::number_float:
        return describe_float(*v.template get_ptr<const typename J::number_float_t*>());
    case value_t::string:
        return describe_string(*v.template get_ptr<const typename J::string_t*>());
    case value_t::array:
        return "sequence";
    case value_t::object:
        return "map";
    case value_t::binary:
        return "byte array";
    case value_t::discarded:
        break;
    }
    return "value";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept DescribedRecord = requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept DescribedEnumeration = requires { Enumeration<T>::variants; Enumeration<T>::name; };
template <class T>
concept CustomWriter = requires(const T& value) { { Writer<T>::to_value(value) } -> std::same_as<Value>; };

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& tuple, F&& f)
{
    std::apply([&](const auto&... elements) {
        std::size_t index = 0;
        (f(index++, elements), ...);
    }, tuple);
}

// A whole number up to `max`; the signed and unsigned forms of nlohmann are both integers.
template <class J>
Result<std::uint64_t> read_unsigned(const J& v, std::string_view expected, std::uint64_t max)
{
    if (v.is_number_unsigned()) {
        auto number = *v.template get_ptr<const typename J::number_unsigned_t*>();
        if (number <= max)
            return number;
        return Err{invalid_value(unexpected(v), expected)};
    }
    if (v.is_number_integer()) {
        auto number = *v.template get_ptr<const typename J::number_integer_t*>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint64_t>(number);
        return Err{invalid_value(unexpected(v), expected)};
    }
    return Err{invalid_type(unexpected(v), expected)};
}

template <class J>
Result<std::int64_t> read_signed(const J& v)
{
    if (v.is_number_unsigned()) {
        auto number = *v.template get_ptr<const typename J::number_unsigned_t*>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return Err{invalid_value(unexpected(v), "i64")};
    }
    if (v.is_number_integer())
        return static_cast<std::int64_t>(*v.template get_ptr<const typename J::number_integer_t*>());
    return Err{invalid_type(unexpected(v), "i64")};
}

template <class J>
Result<float> read_float(const J& v)
{
    if (v.is_number_unsigned())
        return static_cast<float>(*v.template get_ptr<const typename J::number_unsigned_t*>());
    if (v.is_number_integer())
        return static_cast<float>(*v.template get_ptr<const typename J::number_integer_t*>());
    // IEEE conversion: the nearest float, an infinity beyond the float range.
    if (v.is_number_float())
        return static_cast<float>(*v.template get_ptr<const typename J::number_float_t*>());
    return Err{invalid_type(unexpected(v), "f32")};
}

template <class T, class J>
Result<T> read_as(const J& v);

template <class T, class J>
Result<T> read_record(const J& v)
{
    using D = Record<T>;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cv_t<decltype(D::fields)>>;
    T record{};
    std::string error;

    if (v.is_object()) {
        std::array<bool, count> seen{};
        for (auto member = v.begin(); member != v.end() && error.empty(); ++member) {
            const auto& key = member.key();
            for_each_indexed(D::fields, [&](std::size_t index, const auto& f) {
                if (!error.empty() || key != f.name)
                    return;
                if (seen[index]) {
                    error = duplicate_field(f.name);
                    return;
                }
                seen[index] = true;
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                auto value = read_as<M>(member.value());
                if (!value.ok())
                    error = std::move(value).error();
                else
                    record.*(f.member) = std::move(value).value();
            });
        }
        for_each_indexed(D::fields, [&](std::size_t index, const auto& f) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (error.empty() && !seen[index] && !is_optional<M>::value)
                error = missing_field(f.name);
        });
    } else if (v.is_array()) {
        for_each_indexed(D::fields, [&](std::size_t index, const auto& f) {
            if (!error.empty())
                return;
            if (index >= v.size()) {
                error = invalid_length(index, fmt::format("struct {} with {} elements", D::name, count));
                return;
            }
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            auto value = read_as<M>(v[index]);
            if (!value.ok())
                error = std::move(value).error();
            else
                record.*(f.member) = std::move(value).value();
        });
        if (error.empty() && v.size() > count)
            error = invalid_length(v.size(), "fewer elements in array");
    } else {
        error = invalid_type(unexpected(v), fmt::format("struct {}", D::name));
    }
    if (!error.empty())
        return Err{std::move(error)};
    return record;
}

template <class E, class J>
Result<E> read_enumeration(const J& v)
{
    using D = Enumeration<E>;
    const typename J::string_t* name = nullptr;
    const J* payload = nullptr;
    if (v.is_string()) {
        name = v.template get_ptr<const typename J::string_t*>();
    } else if (v.is_object()) {
        if (v.size() != 1)
            return Err{invalid_value("map", "map with a single key")};
        name = &v.begin().key();
        payload = &v.begin().value();
    } else {
        return Err{invalid_type(unexpected(v), "string or map")};
    }
    for (const auto& variant : D::variants) {
        if (*name != variant.name)
            continue;
        if (payload && !payload->is_null())
            return Err{invalid_type(unexpected(*payload), "unit")};
        return variant.value;
    }
    std::array<std::string_view, D::variants.size()> accepted;
    for (std::size_t i = 0; i < D::variants.size(); ++i)
        accepted[i] = D::variants[i].name;
    return Err{unknown_variant(*name, accepted)};
}

template <class T, class J>
Result<T> read_as(const J& v)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean())
            return *v.template get_ptr<const typename J::boolean_t*>();
        return Err{invalid_type(unexpected(v), "a boolean")};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string())
            return *v.template get_ptr<const typename J::string_t*>();
        return Err{invalid_type(unexpected(v), "a string")};
    } else if constexpr (std::is_same_v<T, float>) {
        return read_float(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        auto number = TRY(read_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max()));
        return static_cast<std::uint32_t>(number);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned(v, "u64", std::numeric_limits<std::uint64_t>::max());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_signed(v);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null())
            return T{};
        auto inner = TRY(read_as<typename T::value_type>(v));
        return T{std::move(inner)};
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array())
            return Err{invalid_type(unexpected(v), "a sequence")};
        T list;
        list.reserve(v.size());
        for (const auto& element : v)
            list.push_back(TRY(read_as<typename T::value_type>(element)));
        return list;
    } else if constexpr (DescribedRecord<T>) {
        return read_record<T>(v);
    } else if constexpr (DescribedEnumeration<T>) {
        return read_enumeration<T>(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
}

} // namespace detail

template <class T>
Result<T> read(const nlohmann::json& value)
{
    return detail::read_as<T>(value);
}

template <class T>
Result<T> read_text(std::string_view text)
{
    auto value = TRY(detail::parse_text(text));
    return detail::read_as<T>(value);
}

template <class T>
Value to_value(const T& value)
{
    if constexpr (detail::CustomWriter<T>) {
        return Writer<T>::to_value(value);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return Value(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return std::isfinite(value) ? Value(value) : Value(nullptr);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return Value(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return Value(static_cast<std::int64_t>(value));
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? to_value(*value) : Value(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        Value list = Value::array();
        for (const auto& element : value)
            list.push_back(to_value(element));
        return list;
    } else if constexpr (detail::DescribedRecord<T>) {
        Value object = Value::object();
        detail::for_each_indexed(Record<T>::fields, [&](std::size_t, const auto& f) {
            object.emplace(std::string(f.name), to_value(value.*(f.member)));
        });
        return object;
    } else if constexpr (detail::DescribedEnumeration<T>) {
        for (const auto& variant : Enumeration<T>::variants)
            if (variant.value == value)
                return Value(std::string(variant.name));
        return Value(nullptr);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing for this type");
    }
}

} // namespace platform::json

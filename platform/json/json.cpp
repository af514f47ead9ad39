/*
 * Writes JSON values as compact text and builds the error texts that reading uses. write_value
 * walks a Value recursively and sends every string through write_string. write_prefix walks an
 * nlohmann::json the same way but stops once the output reaches a byte limit, which lets
 * text_prefix quote a huge or deeply nested value. parse_text wraps the parser of the multi-map
 * value type and turns its exception into an error text. The detail helpers only format text;
 * describe_float and describe_string supply the scalar descriptions that unexpected in json.h
 * inserts.
 */
#include "platform/json/json.h"

#include "platform/utf8/utf8.h"

#include <charconv>
#include <cstdlib>

namespace platform::json {

namespace {

// Error texts quote at most this many bytes of a value, so that a huge argument is never echoed whole.
constexpr std::size_t QUOTED_PREFIX_BYTES = 100;

// The longest start of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit)
{
    // A text that already fits is returned whole, so the sequence search below only runs when a
    // cut is needed.
    if (text.size() <= limit)
        return text;
    // Cut where the sequence that holds text[limit] starts.
    return text.substr(0, utf8::sequence_start_before(text, limit + 1));
}

// Only the escapes JSON requires; a byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
void write_string(std::string_view text, std::string& out)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (byte < 0x20) {
            out += fmt::format("\\u{:04x}", byte);
            ++i;
        } else if (const auto sequence = utf8::decode(text, i); sequence.valid) {
            out.append(text, i, sequence.length);
            i += sequence.length;
        } else {
            // These are the UTF-8 bytes of U+FFFD. Only one byte is consumed, so the next byte is
            // tried as a new sequence start; a lone 0xff yields exactly one replacement.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out += '"';
}

void write_value(const Value& value, std::string& out)
{
    using nlohmann::detail::value_t;
    switch (value.type()) {
    case value_t::object: {
        out += '{';
        bool first = true;
        // Value's objects are ordered_maps, so members come out in insertion order; records
        // therefore appear in the declared order in which to_value emplaced them.
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            write_string(key, out);
            out += ':';
            write_value(member, out);
        }
        out += '}';
        return;
    }
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            write_value(element, out);
        }
        out += ']';
        return;
    }
    case value_t::string:
        write_string(*value.get_ptr<const Value::string_t*>(), out);
        return;
    case value_t::boolean:
        out += *value.get_ptr<const Value::boolean_t*>() ? "true" : "false";
        return;
    case value_t::number_integer:
        fmt::format_to(std::back_inserter(out), "{}", *value.get_ptr<const Value::number_integer_t*>());
        return;
    case value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", *value.get_ptr<const Value::number_unsigned_t*>());
        return;
    case value_t::number_float: {
        // Value's float type is float itself, so this copy loses nothing.
        float number = *value.get_ptr<const Value::number_float_t*>();
        // Non-finite numbers have no JSON form; null matches what to_value gives for them.
        if (!std::isfinite(number)) {
            out += "null";
            return;
        }
        // The shortest text that reads back to the same float; nlohmann's own float writer is not
        // always the shortest for 32-bit values.
        char buffer[32];
        // to_chars without a format gives the shortest text that reads back to the same float.
        auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        out.append(buffer, end);
        return;
    }
    case value_t::null:
    // Binary and discarded values have no JSON text and are written as null.
    case value_t::binary:
    case value_t::discarded:
        out += "null";
        return;
    }
}

// Writes `value` into `out` until it holds `limit` bytes; false when it stopped there. Every level
// writes a byte before it goes one deeper, so the recursion ends within `limit` levels.
bool write_prefix(const nlohmann::json& value, std::string& out, std::size_t limit)
{
    using nlohmann::detail::value_t;
    // Once the limit is reached, nothing more is written; the caller trims and marks the cut.
    if (out.size() >= limit)
        return false;
    switch (value.type()) {
    case value_t::object:
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            // A key is cut before it is written, so a huge key never lands in the output whole.
            // Escapes can still push it past the limit, which the final size check catches.
            write_string(utf8_prefix(it.key(), limit), out);
            out += ':';
            // A false result returns at once, leaving the brackets open: the cut text is not meant
            // to be valid JSON.
            if (!write_prefix(it.value(), out, limit))
                return false;
        }
        out += '}';
        break;
    case value_t::array:
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            if (!write_prefix(*it, out, limit))
                return false;
        }
        out += ']';
        break;
    case value_t::string: {
        const auto& text = *value.get_ptr<const nlohmann::json::string_t*>();
        write_string(utf8_prefix(text, limit), out);
        // A string longer than the limit was shortened, so this reports a stop even when the
        // output itself still fits.
        if (text.size() > limit)
            return false;
        break;
    }
    default:
        // What remains are numbers, booleans and null, whose dump text is short.
        out += value.dump();
        break;
    }
    return out.size() <= limit;
}

} // namespace

std::string dump(const Value& value)
{
    std::string out;
    write_value(value, out);
    return out;
}

std::string describe(const nlohmann::json& value) { return detail::unexpected(value); }

std::string text_prefix(const nlohmann::json& value)
{
    std::string out;
    // Example: a 300-byte string writes a quote plus a 100-byte prefix, about 102 bytes, and
    // returns false. The output is then trimmed to 100 bytes at a sequence boundary, and the
    // three-byte "…" is appended.
    if (write_prefix(value, out, QUOTED_PREFIX_BYTES))
        return out;
    out.resize(utf8_prefix(out, QUOTED_PREFIX_BYTES).size());
    return out + "…";
}

namespace detail {

Result<TextValue> parse_text(std::string_view text)
{
    try {
        // TextValue keeps repeated member names in document order, which read_record needs to
        // report duplicate_field.
        return TextValue::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        // what() reads "[json.exception.parse_error.101] parse error at ..."; keep the message.
        std::string_view message = error.what();
        if (auto end_of_tag = message.find("] "); message.starts_with('[') && end_of_tag != message.npos)
            message.remove_prefix(end_of_tag + 2);
        return Err{std::string(message)};
    }
}

std::string invalid_type(std::string_view unexpected, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected)
{
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field)
{
    return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field)
{
    return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted)
{
    std::string text = fmt::format("unknown variant `{}`, ", name);
    // The wording depends on the count. With three names it reads "expected one of `a`, `b`, `c`".
    if (accepted.empty())
        return text + "there are no variants";
    if (accepted.size() == 1)
        return text + fmt::format("expected `{}`", accepted[0]);
    if (accepted.size() == 2)
        return text + fmt::format("expected `{}` or `{}`", accepted[0], accepted[1]);
    text += "expected one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i)
        text += fmt::format("{}`{}`", i ? ", " : "", accepted[i]);
    return text;
}

std::string describe_float(double value)
{
    if (!std::isfinite(value))
        return fmt::format("floating point `{}`", std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf");
    // The shortest digits come in scientific form ("-1.25e+02"); they are written out in plain
    // decimal, as no exponent appears in this message form.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    // Example: -125.0 comes out as "-1.25e+02"; atoi reads "+02" as 2, the sign is "-" and digits
    // is "125".
    std::size_t e = scientific.find('e');
    int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    std::string sign, digits;
    for (char c : scientific.substr(0, e)) {
        if (c == '-')
            sign = "-";
        else if (c != '.')
            digits += c;
    }
    std::string plain;
    if (exponent < 0) {
        // Example: 1.5e-03 gives "0." + "00" + "15" = "0.0015".
        plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // Example: "-1.25e+02" has integer_digits 3, equal to the digit count, so the result is
        // "125" + ".0". "1.25e+00" takes the other branch: "1" + "." + "25".
        auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits)
            plain = digits + std::string(integer_digits - digits.size(), '0') + ".0";
        else
            plain = digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
    }
    return fmt::format("floating point `{}{}`", sign, plain);
}

std::string describe_string(std::string_view whole)
{
    // Only the first 100 bytes are quoted, cut at a sequence start; the closing quote is preceded
    // by "…" when anything was dropped.
    const std::string_view value = utf8_prefix(whole, QUOTED_PREFIX_BYTES);
    std::string text = "string \"";
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto byte = static_cast<unsigned char>(value[i]);
        switch (byte) {
        case '"': text += "\\\""; continue;
        case '\\': text += "\\\\"; continue;
        case '\n': text += "\\n"; continue;
        case '\r': text += "\\r"; continue;
        case '\t': text += "\\t"; continue;
        case '\0': text += "\\0"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            text += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xa0) {
            // U+0080 to U+009F, the C1 control characters.
            text += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
            ++i;
        } else {
            // All other bytes, including the parts of multi-byte sequences, are copied one at a
            // time.
            text += value[i];
        }
    }
    return text + (value.size() < whole.size() ? "…\"" : "\"");
}

} // namespace detail
} // namespace platform::json

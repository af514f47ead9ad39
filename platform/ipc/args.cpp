/*
 * Reads the named arguments of an Invoke call. find_arg_text yields a key's raw JSON text, or
 * fails when the call carries no argument object. find_arg and for_each_list_element parse that
 * text only when it is read; a list is parsed one element at a time. The value readers turn a
 * parsed value into a native type and fail with a bare message, which the public readers wrap in
 * the invalid-argument text naming the command and the argument.
 */
#include "platform/ipc/args.h"

#include "platform/ipc/wire.h"

#include <fmt/format.h>

#include <limits>

namespace platform {

namespace {

std::string invalid_type(const Json& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", json::describe(value), expected);
}

// Accepts an unsigned integer or a non-negative signed one, up to `max`: 4294967296 read as u32
// gives "invalid value: integer `4294967296`, expected u32". Floats, strings and other kinds fail
// as an invalid type instead.
Result<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max, std::string_view expected)
{
    // A non-negative number held as signed counts as unsigned too, so where the number is stored
    // does not change the outcome.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return Err{fmt::format("invalid value: integer `{}`, expected {}", number, expected)};
        return number;
    }
    // Only negative integers reach here; they are reported as a wrong value, not a wrong type.
    if (value.is_number_integer())
        return Err{fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected)};
    return Err{invalid_type(value, expected)};
}

// The JSON text of the value under `arg`, as find_arg gives it parsed.
Result<std::optional<std::string_view>> find_arg_text(const Invoke& invoke, std::string_view arg)
{
    // A call without an argument object gives its problem text; callers add the argument and
    // command.
    if (const auto* raw = invoke.raw_payload())
        return Err{fmt::format("the arguments are not a JSON object: {}", raw->problem)};
    return invoke.arguments()->find(arg);
}

} // namespace

std::string invalid_args_text(std::string_view command, std::string_view arg, std::string_view message)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, message);
}

std::string state_not_managed_text(std::string_view command, std::string_view arg)
{
    return fmt::format("state not managed for field `{}` on command `{}`", arg, command);
}

Result<std::optional<Json>> find_arg(const Invoke& invoke, std::string_view arg)
{
    auto text = TRY(find_arg_text(invoke, arg));
    if (!text)
        return std::optional<Json>();
    // The call's text was read whole as JSON when it came, so each of its values is JSON.
    return std::optional<Json>(wire::parse(*text).value());
}

Status<> for_each_list_element(const Invoke& invoke, std::string_view arg, const std::function<Status<>(Json&&)>& element)
{
    auto text = find_arg_text(invoke, arg);
    if (!text)
        return Err{invalid_args_text(invoke.command(), arg, text.error())};
    if (!*text)
        return Err{invalid_args_text(invoke.command(), arg, "missing required key " + std::string(arg))};
    Status<> outcome = ok_unit;
    // The callback's false return stops the walk at the first failing element, whose status stays
    // in `outcome`; for_each_element itself returns false only when the text is not a list.
    const bool is_list = wire::for_each_element(**text, [&](std::string_view value) {
        outcome = element(wire::parse(value).value());
        return outcome.ok();
    });
    if (!is_list)
        return Err{invalid_args_text(invoke.command(), arg, invalid_type(wire::parse(**text).value(), "a sequence"))};
    if (!outcome)
        return Err{invalid_args_text(invoke.command(), arg, outcome.error())};
    return ok_unit;
}

Result<std::string> string_value(Json&& value)
{
    if (!value.is_string())
        return Err{invalid_type(value, "a string")};
    // Moves the string out of the parsed value instead of copying it.
    return std::move(value.get_ref<std::string&>());
}

Result<std::uint32_t> u32_value(const Json& value)
{
    auto number = TRY(unsigned_value(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
    // The bound checked by unsigned_value keeps this cast from losing bits.
    return static_cast<std::uint32_t>(number);
}

Result<std::uint64_t> u64_value(const Json& value)
{
    return unsigned_value(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::string> read_string(const Invoke& invoke, std::string_view arg)
{
    return read_arg<std::string>(invoke, arg, string_value);
}

Result<std::optional<std::string>> read_optional_string(const Invoke& invoke, std::string_view arg)
{
    auto found = find_arg(invoke, arg);
    if (!found)
        return Err{invalid_args_text(invoke.command(), arg, found.error())};
    // A null value is treated like an absent key, so both give no value.
    if (!*found || (*found)->is_null())
        return std::optional<std::string>();
    auto value = string_value(std::move(**found));
    if (!value)
        return Err{invalid_args_text(invoke.command(), arg, value.error())};
    return std::optional<std::string>(std::move(value).value());
}

Result<std::uint32_t> read_u32(const Invoke& invoke, std::string_view arg)
{
    return read_arg<std::uint32_t>(invoke, arg, u32_value);
}

Result<std::uint64_t> read_u64(const Invoke& invoke, std::string_view arg)
{
    return read_arg<std::uint64_t>(invoke, arg, u64_value);
}

Result<Channel> read_channel(const Invoke& invoke, std::string_view arg)
{
    // The conversion is the Invoke's own channel lookup, so the lambda captures `invoke`.
    return read_arg<Channel>(invoke, arg, [&](const Json& value) { return invoke.channel(value); });
}

} // namespace platform

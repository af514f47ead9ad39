// Argument readers for command bodies: each reads one named argument of a call and converts it to
// its native type, or gives the invalid-argument text that names the argument and the command:
//   invalid args `embedId` for command `is_indexed`: missing required key embedId
// A reader of a record kind is any function from a JSON value to Result<T> whose error is the
// reader's message (the JSON layer's record readers fit); read_arg wraps it. An argument is parsed
// from the call's text when it is read; a list is parsed one element at a time.
#pragma once

#include "platform/ipc/ipc.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Takes the parsed value, which it may move from.
template <class T>
using ValueReader = std::function<Result<T>(Json&&)>;

// "invalid args `<arg>` for command `<command>`: <message>"
std::string invalid_args_text(std::string_view command, std::string_view arg, std::string_view message);
// "state not managed for field `<arg>` on command `<command>`"
std::string state_not_managed_text(std::string_view command, std::string_view arg);

// The value under `arg`, parsed from the call's text: no value when the key is absent; the
// raw-payload message when the call has no argument object.
Result<std::optional<Json>> find_arg(const Invoke& invoke, std::string_view arg);

// Value readers (their errors are the bare messages).
Result<std::string> string_value(Json&& value);
Result<std::uint32_t> u32_value(const Json& value);
Result<std::uint64_t> u64_value(const Json& value);

// The required argument `arg`, converted by `reader`.
template <class T>
Result<T> read_arg(const Invoke& invoke, std::string_view arg, const ValueReader<T>& reader)
{
    auto found = find_arg(invoke, arg);
    if (!found)
        return Err{invalid_args_text(invoke.command(), arg, found.error())};
    if (!*found)
        return Err{invalid_args_text(invoke.command(), arg, "missing required key " + std::string(arg))};
    auto value = reader(std::move(**found));
    if (!value)
        return Err{invalid_args_text(invoke.command(), arg, value.error())};
    return std::move(value).value();
}

// Calls `element` with each element of the list argument `arg` in order, parsed, until one fails;
// that failure, or the argument's absence or its not being a list, as the invalid-argument text.
Status<> for_each_list_element(const Invoke& invoke, std::string_view arg, const std::function<Status<>(Json&&)>& element);

// The required list argument `arg`, each element converted by `reader`: what reading the whole
// list as one value gives (the first bad element fails it), without the whole list ever standing
// parsed.
template <class T>
Result<std::vector<T>> read_list_arg(const Invoke& invoke, std::string_view arg, const ValueReader<T>& reader)
{
    std::vector<T> list;
    TRY(for_each_list_element(invoke, arg, [&](Json&& element) -> Status<> {
        list.push_back(TRY(reader(std::move(element))));
        return ok_unit;
    }));
    return list;
}

Result<std::string> read_string(const Invoke& invoke, std::string_view arg);
// A string, or no value for null or an absent key.
Result<std::optional<std::string>> read_optional_string(const Invoke& invoke, std::string_view arg);
Result<std::uint32_t> read_u32(const Invoke& invoke, std::string_view arg);
Result<std::uint64_t> read_u64(const Invoke& invoke, std::string_view arg);
Result<Channel> read_channel(const Invoke& invoke, std::string_view arg);

// The managed T for the argument `arg` (not read from the JSON object).
template <class T>
Result<std::shared_ptr<T>> read_state(const Invoke& invoke, std::string_view arg)
{
    auto value = invoke.app().try_state<T>();
    if (!value)
        return Err{state_not_managed_text(invoke.command(), arg)};
    return value;
}

} // namespace platform

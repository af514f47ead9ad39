// The host's reader of call bodies against nlohmann's parser: for any text, the same value or the
// same failure; a body is a call's arguments exactly when it is an object nesting no deeper than
// the limit, each member's text then reading as that member's value, and each element of an
// array's text as that element; a socket message is a call exactly when it is such an object with
// an integer id, its command the string under "cmd" and, when it has one, its arguments the
// object under "args".
// Literals are taken out of the text and decoded by the host's own code from a few bytes on, so
// that short inputs reach that path.
#include "platform/ipc/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using platform::Json;

// Literals of this many bytes or more go through the host's decoder.
constexpr std::size_t FUZZ_LONG_STRING_BYTES = 2;

// The levels of arrays and objects a value nests (a fuzzer's input is short enough to recurse on).
std::size_t depth(const Json& value)
{
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (const auto& element : value)
        deepest = std::max(deepest, depth(element));
    return deepest + 1;
}

// Each member of `expected` is found in `arguments` and reads as its value.
void check_members(const platform::Arguments& arguments, const Json& expected)
{
    for (const auto& [key, value] : expected.items()) {
        auto member = arguments.find(key);
        if (!member || platform::wire::parse(*member, FUZZ_LONG_STRING_BYTES) != value)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = platform::Json::parse(text, nullptr, false);
    const auto parsed = platform::wire::parse(text, FUZZ_LONG_STRING_BYTES);
    if (parsed.has_value() == expected.is_discarded())
        std::abort();
    if (parsed && *parsed != expected)
        std::abort();
    const bool is_object = expected.is_object() && depth(expected) <= platform::wire::MAX_DEPTH;
    auto received = platform::wire::post_arguments(std::string(text));
    const auto* arguments = std::get_if<platform::Arguments>(&received);
    if ((arguments != nullptr) != is_object)
        std::abort();
    if (arguments)
        check_members(*arguments, expected);

    const auto call = platform::wire::socket_call(std::string(text));
    std::optional<std::int64_t> id;
    if (is_object && expected.contains("id"))
        if (auto read = platform::json::read<std::int64_t>(expected["id"]))
            id = *read;
    if (call.ok() != id.has_value())
        std::abort();
    if (call) {
        const bool has_command = expected.contains("cmd") && expected["cmd"].is_string();
        if (call->id != *id || call->problem.empty() != has_command || (has_command && call->command != expected["cmd"]))
            std::abort();
        // A call without a command is answered without its arguments being read.
        const auto* call_arguments = std::get_if<platform::Arguments>(&call->arguments);
        const bool has_arguments = !expected.contains("args") || expected["args"].is_object();
        if (has_command && (call_arguments != nullptr) != has_arguments)
            std::abort();
        if (has_command && call_arguments)
            check_members(*call_arguments, expected.value("args", Json::object()));
    }
    // An argument's value text starts with its first token.
    if (expected.is_array() && text.front() == '[') {
        std::size_t index = 0;
        const bool is_list = platform::wire::for_each_element(text, [&](std::string_view element) {
            if (index >= expected.size() || platform::wire::parse(element, FUZZ_LONG_STRING_BYTES) != expected[index++])
                std::abort();
            return true;
        });
        if (!is_list || index != expected.size())
            std::abort();
    }
    return 0;
}

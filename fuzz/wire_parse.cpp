// The host's reader of call bodies against nlohmann's parser: for any text, the same value or the
// same failure; a body is a call's arguments exactly when it is an object, each member's text then
// reading as that member's value, and each element of an array's text as that element. Literals
// are taken out of the text and decoded by the host's own code from a few bytes on, so that short
// inputs reach that path.
#include "platform/ipc/wire.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
// Literals of this many bytes or more go through the host's decoder.
constexpr std::size_t FUZZ_LONG_STRING_BYTES = 2;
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
    auto received = platform::wire::post_arguments(std::string(text));
    const auto* arguments = std::get_if<platform::Arguments>(&received);
    if ((arguments != nullptr) != expected.is_object())
        std::abort();
    if (arguments)
        for (const auto& [key, value] : expected.items()) {
            auto member = arguments->find(key);
            if (!member || platform::wire::parse(*member, FUZZ_LONG_STRING_BYTES) != value)
                std::abort();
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

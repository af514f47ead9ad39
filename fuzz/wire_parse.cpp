// The host's reader of call bodies against nlohmann's parser: for any text, the same value or the
// same failure. Literals are taken out of the text and decoded by the host's own code from a few
// bytes on, so that short inputs reach that path.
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
    return 0;
}

// The chat stream reader fed arbitrary bytes cut into arbitrary chunks: the front of the input is
// the body, the lengths of its chunks come from the back. Besides never crashing, the reader must
// give the same pieces, the same first error line and the same unfinished line whatever the cuts,
// so the chunked reading is checked against one reading of the whole body. Reading stops at the
// first error line, as the stream does.
#include "src/llm/chat/openai_compat/openai_compat.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace chat = llm::chat::openai_compat;

// The largest chunk; bodies arrive from the network in pieces of any size up to a buffer's.
constexpr std::size_t MAX_CHUNK = 512;

struct Reading {
    std::string carry;
    std::vector<std::string> pieces;
    std::optional<std::string> error;
    bool events = false;

    bool operator==(const Reading& other) const
    {
        // After an error line nothing more is read, so what is left unread may differ.
        return pieces == other.pieces && error == other.error && events == other.events &&
               (error || carry == other.carry);
    }
};

void read_chunk(Reading& reading, std::string_view chunk)
{
    if (reading.error)
        return;
    auto read = chat::parse_sse_tokens(reading.carry, chat::BodyChunk(chunk));
    if (!read)
        std::abort(); // only a transport failure may fail
    auto& lines = read.value();
    reading.pieces.insert(reading.pieces.end(), lines.pieces.begin(), lines.pieces.end());
    reading.events = reading.events || lines.events;
    if (lines.error)
        reading.error = lines.error->display();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string body;
    Reading chunked;
    while (input.remaining_bytes() > 0) {
        auto chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, MAX_CHUNK));
        read_chunk(chunked, chunk);
        body += chunk;
    }
    Reading whole;
    read_chunk(whole, body);
    if (!(chunked == whole))
        std::abort();
    return 0;
}

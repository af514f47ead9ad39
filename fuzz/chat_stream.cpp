// The chat stream reader fed arbitrary bytes cut into arbitrary chunks: the front of the input is
// the body, the lengths of its chunks come from the back. Besides never crashing, the reader must
// give the same pieces and keep the same unfinished line whatever the cuts, so the chunked reading
// is checked against one reading of the whole body.
#include "src/llm/chat/openai_compat/openai_compat.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace chat = llm::chat::openai_compat;

// The largest chunk; bodies arrive from the network in pieces of any size up to a buffer's.
constexpr std::size_t MAX_CHUNK = 512;

void read_chunk(std::string& carry, std::string_view chunk, std::vector<std::string>& pieces)
{
    auto read = chat::parse_sse_tokens(carry, chat::BodyChunk(chunk));
    if (!read)
        std::abort(); // only a transport failure may fail
    pieces.insert(pieces.end(), read.value().begin(), read.value().end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string body, chunked_carry;
    std::vector<std::string> chunked;
    while (input.remaining_bytes() > 0) {
        auto chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, MAX_CHUNK));
        read_chunk(chunked_carry, chunk, chunked);
        body += chunk;
    }
    std::string whole_carry;
    std::vector<std::string> whole;
    read_chunk(whole_carry, body, whole);
    if (chunked != whole || chunked_carry != whole_carry)
        std::abort();
    return 0;
}

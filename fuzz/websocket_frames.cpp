// The command socket's frame reader fed arbitrary bytes cut into arbitrary reads: the front of the
// input is the client's bytes, the lengths of the reads come from the back. Besides never
// crashing, it must give the same events whatever the cuts (checked against one reading of the
// whole), and never a message larger than its limit.
#include "platform/loopback_host/websocket_frames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace platform::loopback::websocket;

constexpr std::size_t LIMIT = 4096;
constexpr std::size_t MAX_READ = 512;

std::vector<Event> read_in(std::string_view bytes, const std::vector<std::size_t>& cuts)
{
    FrameReader reader(LIMIT);
    std::vector<Event> events;
    auto on = [&](Event event) {
        if (event.kind == Event::Kind::Message && event.payload.size() > LIMIT)
            std::abort();
        events.push_back(std::move(event));
        return true;
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (at >= bytes.size())
            break;
        reader.feed(bytes.substr(at, cut), on);
        at += cut;
    }
    if (at < bytes.size())
        reader.feed(bytes.substr(at), on);
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 16 && provider.remaining_bytes() > 0; ++i)
        cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, MAX_READ));
    std::string bytes = provider.ConsumeRemainingBytesAsString();
    if (read_in(bytes, cuts) != read_in(bytes, {bytes.size() + 1}))
        std::abort();
    return 0;
}

// The command socket's frame reader: what a client's frames amount to, however the bytes are cut
// into reads, and which frames end the socket with which code.
#include "platform/loopback_host/websocket_frames.h"
#include "tests/support/websocket_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::loopback::websocket {

// How gtest shows an event: a long payload by its size and its start.
void PrintTo(const Event& event, std::ostream* out)
{
    *out << "{kind " << static_cast<int>(event.kind) << ", code " << event.code << ", " << event.payload.size() << " bytes \""
         << event.payload.substr(0, 40) << (event.payload.size() > 40 ? "...\"}" : "\"}");
}

} // namespace platform::loopback::websocket

namespace {

using namespace platform::loopback::websocket;
using Kind = Event::Kind;

// A fixed masking key, so that the masked bytes of every client frame are reproducible.
constexpr test_support::MaskKey MASK = {0x12, 0x34, 0x56, 0x78};

// A client's frame: `first` is FIN and opcode, the payload masked with MASK.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true)
{
    // The frame head comes from the test support helper: the first byte, then the length in its
    // shortest form, then the key when the frame is masked.
    std::string out = test_support::client_frame_head(first, payload.size(), masked ? &MASK : nullptr);
    // Masking XORs byte i with key byte i & 3, that is, i mod 4. Unmasked frames copy the payload
    // as it is.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ MASK[i & 3]) : payload[i];
    return out;
}

// Feeds the bytes in slices of read_size (the last slice may be shorter) and collects every event.
// The handler returns true so that reading goes on.
std::vector<Event> read_all(FrameReader& reader, std::string_view bytes, std::size_t read_size)
{
    std::vector<Event> events;
    // A read_size equal to the whole length gives a single feed.
    for (std::size_t at = 0; at < bytes.size(); at += read_size)
        reader.feed(bytes.substr(at, read_size), [&](Event event) {
            events.push_back(std::move(event));
            return true;
        });
    return events;
}

TEST(WebSocketFrames, AMessageOfFragmentsAndControlFramesBetweenReadTheSameHoweverTheBytesAreCut)
{
    const std::string long_text(70000, 'x');
    // A text start (0x01, FIN clear), a ping in the middle of the message, a 70000-byte
    // continuation, an empty pong, and the final continuation (0x80). After that come a whole text
    // frame and a close whose code bytes are 0x03e9.
    const std::string bytes = client_frame(0x01, "{\"id\":1,") + client_frame(0x89, "ping!") + client_frame(0x00, long_text) +
                              client_frame(0x8A, "") + client_frame(0x80, "}") + client_frame(0x81, "second") +
                              client_frame(0x88, std::string("\x03\xe9", 2) + "bye");
    // Control frames come out as soon as they arrive, ahead of the message they interrupt, and the
    // fragments come out joined as one message. The close reports its code but no payload.
    const std::vector<Event> expected = {
        {Kind::Ping, "ping!"},
        {Kind::Pong, ""},
        {Kind::Message, "{\"id\":1," + long_text + "}"},
        {Kind::Message, "second"},
        {Kind::Close, "", GOING_AWAY},
    };
    // Read sizes of 1, 3 and 7 cut headers, masking keys and payloads at many different places.
    for (std::size_t read_size : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(4096), bytes.size()}) {
        // A message limit of 1 MiB, well above the joined 70000-byte message.
        FrameReader reader(1 << 20);
        EXPECT_EQ(read_all(reader, bytes, read_size), expected) << read_size;
        // The reader reports done after the close frame.
        EXPECT_TRUE(reader.done());
    }
}

TEST(WebSocketFrames, AHeaderCutByAReadIsFinishedFromTheNextOneWhateverItCarriesAfter)
{
    // One frame of each length form (7-bit, 16-bit, 64-bit), each followed by another frame, so
    // that the read which finishes a cut header goes on with its payload and the next header.
    const std::string medium(300, 'm');
    // 70000 needs the 64-bit length form, because it is over 65535. 300 needs the 16-bit form,
    // because it is over 125.
    const std::string large(70000, 'l');
    // The 300-byte start and the 70000-byte continuation join into one message, and the ping and
    // close follow it.
    const std::vector<std::string> frames = {client_frame(0x81, "a"), client_frame(0x01, medium), client_frame(0x80, large),
                                             client_frame(0x89, "p"), client_frame(0x88, std::string("\x03\xe8", 2))};
    const std::vector<Event> expected = {
        {Kind::Message, "a"},
        {Kind::Message, medium + large},
        {Kind::Ping, "p"},
        {Kind::Close, "", NORMAL},
    };
    std::string bytes;
    std::vector<std::size_t> cuts;
    // The cut offsets run from the start of each frame up to 16 bytes in. A masked header with a
    // 64-bit length is 2 + 8 + 4 = 14 bytes, so every cut inside a header is covered.
    for (const auto& f : frames) {
        // Every cut from just before a header to just past its masking key (14 bytes at most).
        for (std::size_t i = 0; i <= 16 && i <= f.size(); ++i)
            cuts.push_back(bytes.size() + i);
        bytes += f;
    }
    // Each cut is tried with a second read of 1 byte, of 5 bytes, or of everything left over.
    for (std::size_t cut : cuts) {
        for (std::size_t second : {std::size_t(1), std::size_t(5), bytes.size()}) {
            FrameReader reader(1 << 20);
            std::vector<Event> events;
            auto on = [&](Event event) {
                events.push_back(std::move(event));
                return true;
            };
            // The bytes up to the cut, then one small read (or all the rest), then the rest.
            std::string_view rest = std::string_view(bytes).substr(cut);
            // The reader has to carry a partial header over to the next feed and finish it from
            // there.
            reader.feed(std::string_view(bytes).substr(0, cut), on);
            reader.feed(rest.substr(0, second), on);
            // When the second read took everything, there is nothing left for a third feed.
            if (second < rest.size())
                reader.feed(rest.substr(second), on);
            EXPECT_EQ(events, expected) << "cut at " << cut << ", then " << second;
        }
    }
}

TEST(WebSocketFrames, FramesTheHostDoesNotTakeEndTheSocketWithTheirCode)
{
    struct Case {
        const char* what;
        std::string bytes;
        CloseCode code;
    };
    // The limit in these cases is 1024 bytes, set by the FrameReader built below.
    const std::vector<Case> cases = {
        {"unmasked", client_frame(0x81, "x", false), PROTOCOL_ERROR},
        {"an extension bit", client_frame(0xC1, "x"), PROTOCOL_ERROR},
        {"binary", client_frame(0x82, "x"), UNSUPPORTED_DATA},
        {"unknown opcode", client_frame(0x83, "x"), PROTOCOL_ERROR},
        {"unknown control opcode", client_frame(0x8B, "x"), PROTOCOL_ERROR},
        {"continuation without a message", client_frame(0x80, "x"), PROTOCOL_ERROR},
        {"a new message inside one", client_frame(0x01, "x") + client_frame(0x81, "y"), PROTOCOL_ERROR},
        {"a fragmented ping", client_frame(0x09, "x"), PROTOCOL_ERROR},
        {"a ping of 126 bytes", client_frame(0x89, std::string(126, 'p')), PROTOCOL_ERROR},
        // Refused on its header: none of its payload need come.
        {"one frame past the limit", client_frame(0x81, std::string(1025, 'x')).substr(0, 8), MESSAGE_TOO_BIG},
        {"fragments past the limit", client_frame(0x01, std::string(1000, 'x')) + client_frame(0x80, std::string(25, 'x')).substr(0, 6),
         MESSAGE_TOO_BIG},
        {"a length with its top bit set", std::string("\x81\xff\x80\0\0\0\0\0\0\0", 10) + "mask", PROTOCOL_ERROR},
        {"a close of one byte", client_frame(0x88, "\x03"), PROTOCOL_ERROR},
        {"a close code that may not be sent", client_frame(0x88, "\x03\xed"), PROTOCOL_ERROR},
        {"a close reason that is not UTF-8", client_frame(0x88, "\x03\xe8\xc3\x28"), INVALID_PAYLOAD},
        {"text that is not UTF-8 across fragments", client_frame(0x01, "x\xc3") + client_frame(0x80, "\x28"), INVALID_PAYLOAD},
    };
    // Each case is fed in a single read, to a reader with a 1024-byte message limit.
    for (const auto& c : cases) {
        FrameReader reader(1024);
        auto events = read_all(reader, c.bytes, c.bytes.size());
        // The last event must be a Fail carrying the case's close code, and the reader must then
        // report done.
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back().kind, Kind::Fail) << c.what;
        EXPECT_EQ(events.back().code, c.code) << c.what;
        EXPECT_TRUE(reader.done()) << c.what;
        // Nothing more is read.
        reader.feed(client_frame(0x81, "after"), [&](Event) { return ADD_FAILURE() << c.what, false; });
    }
    // The limit itself is allowed: 1000 bytes plus 24 bytes makes exactly 1024, even when fed in
    // reads of 100 bytes.
    FrameReader at_limit(1024);
    auto events = read_all(at_limit, client_frame(0x01, std::string(1000, 'x')) + client_frame(0x80, std::string(24, 'x')), 100);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.size(), 1024u) << "a message of exactly the limit is taken";
}

// frame() writes unmasked frames, with 0x81 for a final text frame and 0x8a for a pong.
TEST(WebSocketFrames, TheHostsFramesAreUnmaskedWithTheShortestLength)
{
    EXPECT_EQ(frame(TEXT, "hi"), std::string("\x81\x02hi"));
    EXPECT_EQ(frame(PONG, ""), std::string("\x8a\x00", 2));
    // 126 bytes no longer fit the 7-bit form, so the length byte is 0x7e followed by a 16-bit
    // big-endian length.
    EXPECT_EQ(frame(TEXT, std::string(126, 'x')).substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
    // 65536 bytes need the 64-bit form: 0x7f followed by eight big-endian bytes.
    EXPECT_EQ(frame(TEXT, std::string(65536, 'x')).substr(0, 10), std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10));
    // A close payload is the code as two big-endian bytes followed by the reason text.
    EXPECT_EQ(close_payload(MESSAGE_TOO_BIG, "too big"), std::string("\x03\xf1too big"));
    // A reason that is too long is cut so that the whole payload, code included, is
    // MAX_CONTROL_PAYLOAD bytes.
    EXPECT_EQ(close_payload(NORMAL, std::string(200, 'r')).size(), MAX_CONTROL_PAYLOAD);
}

} // namespace

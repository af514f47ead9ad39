// The WebSocket frames of the page's command socket (RFC 6455), as the host reads a client's and
// writes its own. Pure: no I/O, any thread; the socket transport feeds it what it reads.
//
//   byte 0     FIN (0x80), RSV1-3 (0x70, always 0: no extension is offered), opcode (0x0F):
//              0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
//   byte 1     MASK (0x80, always 1 from a client, 0 from the host), payload length 0-125, or
//              126 / 127 for a 16-bit / 63-bit big-endian length that follows
//   4 bytes    the masking key (client frames only); payload byte i is XORed with key[i % 4]
//   payload    a control frame's (close, ping, pong) is at most 125 bytes and never fragmented;
//              a close frame's is empty or a 16-bit status code and a UTF-8 reason; a text
//              message's is UTF-8 over all its fragments
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::loopback::websocket {

enum Opcode : std::uint8_t {
    CONTINUATION = 0x0,
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xA,
};

// Close codes (RFC 6455, 7.4.1).
enum CloseCode : std::uint16_t {
    NORMAL = 1000,
    GOING_AWAY = 1001,
    PROTOCOL_ERROR = 1002,
    UNSUPPORTED_DATA = 1003,
    INVALID_PAYLOAD = 1007,
    MESSAGE_TOO_BIG = 1009,
};

inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

// One unmasked frame as the host sends it.
std::string frame(Opcode opcode, std::string_view payload);
// A close frame's payload: the code, then the reason cut to fit.
std::string close_payload(CloseCode code, std::string_view reason);

// What a client's frames amount to, in order.
struct Event {
    enum class Kind {
        Message, // a whole text message: `payload`
        Ping,    // `payload` to echo in the pong
        Pong,
        Close,   // the client's close; `code` is its status, one an endpoint may send (NORMAL when
                 // it gave none)
        Fail,    // the client broke the protocol or a limit: close with `code` and `payload`
    };
    Kind kind;
    std::string payload;
    CloseCode code = NORMAL;

    bool operator==(const Event&) const = default;
};

// Reads a client's frames from its bytes as they arrive, a message of all its fragments into one
// buffer, unmasked in place. The limit counts every fragment of a message and is checked on each
// frame's header, before its payload is kept. After a Close or a Fail it reads nothing more.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_message_bytes) : m_max_message(max_message_bytes) {}

    // Takes `bytes` and hands each event on; stops early when `on` returns false.
    void feed(std::string_view bytes, const std::function<bool(Event)>& on);
    bool done() const { return m_done; }

private:
    struct Frame {
        Opcode opcode = CONTINUATION;
        bool fin = false;
        std::array<std::uint8_t, 4> mask{};
        std::uint64_t length = 0;
        std::uint64_t left = 0;
    };
    // The event a frame's header leads to at once (a Fail), if any.
    std::optional<Event> start(const Frame& frame);
    Event finish(const Frame& frame);

    std::size_t m_max_message;
    // Bytes of a frame header that came without the rest of it (no more than the header).
    std::string m_partial;
    std::optional<Frame> m_frame;
    std::string m_control;
    std::string m_message;
    bool m_in_message = false;
    bool m_done = false;
};

} // namespace platform::loopback::websocket

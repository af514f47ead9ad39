/*
 * Builds the host's own unmasked frames and turns a client's byte stream into events. feed() runs
 * a loop over its input: it parses a frame header, which may be split across reads and then be
 * completed in m_partial. start() checks that header and may fail at once. The payload is then
 * unmasked into m_control for control frames or m_message for data frames. finish() turns each
 * completed frame into an event. m_frame, m_partial, m_message and m_in_message carry a frame or
 * message across calls, and m_done stops all reading once a Close or Fail has been produced.
 */
#include "platform/loopback_host/websocket_frames.h"
#include "platform/utf8/utf8.h"

#include <cstring>
#include <utility>

namespace platform::loopback::websocket {

std::string frame(Opcode opcode, std::string_view payload)
{
    std::string out;
    // The extra 10 bytes cover the longest header the host writes: 2 bytes plus an 8-byte length,
    // with no mask.
    out.reserve(payload.size() + 10);
    out += static_cast<char>(0x80 | opcode);
    // For example, a 300-byte text payload takes the middle branch and gets the header 0x81, 126,
    // 0x01, 0x2C (300 >> 8 = 1 and 300 & 0xFF = 44).
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    out += payload;
    return out;
}

std::string close_payload(CloseCode code, std::string_view reason)
{
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    // Two bytes go to the code, so at most 123 bytes of the reason are kept and the payload stays
    // within a control frame's 125.
    payload += reason.substr(0, MAX_CONTROL_PAYLOAD - 2);
    return payload;
}

namespace {

Event fail(CloseCode code, std::string reason) { return Event{Event::Kind::Fail, std::move(reason), code}; }

// The codes an endpoint may put in its close frame: those RFC 6455 and the IANA registry define for
// sending (not 1004-1006 or 1015), and the range left to libraries and applications.
bool may_be_sent(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// How long the header at the front of `bytes` is, as far as they tell: 2 until the length byte has
// come, then the length and the masking key (counted even when the mask bit is missing: such a
// frame fails anyway).
std::size_t header_size(std::string_view bytes)
{
    if (bytes.size() < 2)
        return 2;
    std::uint8_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
}

} // namespace

void FrameReader::feed(std::string_view input, const std::function<bool(Event)>& on)
{
    // Sets m_done before handing on the Fail, so nothing is read after it even if `on` feeds more.
    auto failing = [&](Event event) {
        m_done = true;
        on(std::move(event));
    };
    std::size_t at = 0;
    while (!m_done) {
        if (!m_frame) {
            // A header cut by the end of the last read is finished with only the bytes it lacks: up
            // to the length byte, then up to the end of the masking key.
            bool cut = !m_partial.empty();
            while (cut && at < input.size() && m_partial.size() < header_size(m_partial)) {
                std::size_t n = std::min(header_size(m_partial) - m_partial.size(), input.size() - at);
                m_partial.append(input, at, n);
                at += n;
            }
            // When the header is not cut, it is parsed straight from the input, and m_partial is
            // written only if the input ends inside it.
            std::string_view head = cut ? std::string_view(m_partial) : input.substr(at);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
            if (head.size() < 2) {
                if (!cut)
                    m_partial.assign(head);
                return;
            }
            if (bytes[0] & 0x70)
                return failing(fail(PROTOCOL_ERROR, "a frame uses an extension that was not agreed"));
            if (!(bytes[1] & 0x80))
                return failing(fail(PROTOCOL_ERROR, "a client's frame must be masked"));
            std::size_t size = header_size(head);
            if (head.size() < size) {
                if (!cut)
                    m_partial.assign(head);
                return;
            }
            // extra is 0, 2 or 8: the length bytes between byte 1 and the masking key.
            std::size_t extra = size - 2 - 4;
            std::uint64_t length = bytes[1] & 0x7F;
            if (extra) {
                length = 0;
                for (std::size_t i = 0; i < extra; ++i)
                    length = (length << 8) | bytes[2 + i];
                // A 64-bit length with its top bit set is refused, since the wire length is 63
                // bits.
                if (length >> 63)
                    return failing(fail(PROTOCOL_ERROR, "a frame's length is out of range"));
            }
            Frame header;
            header.fin = bytes[0] & 0x80;
            header.opcode = static_cast<Opcode>(bytes[0] & 0x0F);
            std::memcpy(header.mask.data(), bytes + 2 + extra, 4);
            header.length = header.left = length;
            // A completed cut header has already had its bytes taken from `input`, so `at` only
            // moves past a header parsed in place.
            if (cut)
                m_partial.clear();
            else
                at += size;
            if (auto failed = start(header))
                return failing(std::move(*failed));
            m_frame = header;
        }
        auto& current = *m_frame;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(current.left, input.size() - at));
        // Control frames use their own buffer, so a ping arriving between fragments of a text
        // message leaves m_message untouched.
        std::string& into = current.opcode >= CLOSE ? m_control : m_message;
        // offset keeps the mask index running across reads: for a 10-byte frame with 6 bytes
        // already read, byte i of this read is XORed with mask[(6 + i) & 3].
        std::size_t offset = static_cast<std::size_t>(current.length - current.left);
        std::size_t first = into.size();
        into.append(input, at, n);
        for (std::size_t i = 0; i < n; ++i)
            into[first + i] = static_cast<char>(into[first + i] ^ current.mask[(offset + i) & 3]);
        at += n;
        current.left -= n;
        if (current.left > 0)
            return;
        Frame ended = current;
        m_frame.reset();
        // A data fragment without FIN only grows m_message; the event waits for the final
        // fragment.
        if (ended.opcode < CLOSE && !ended.fin)
            continue;
        Event event = finish(ended);
        if (event.kind == Event::Kind::Close || event.kind == Event::Kind::Fail)
            m_done = true;
        if (!on(std::move(event)))
            return;
    }
}

std::optional<Event> FrameReader::start(const Frame& header)
{
    // Opcodes 0xB-0xF land here as well and fail as unknown.
    if (header.opcode >= CLOSE) {
        if (header.opcode != CLOSE && header.opcode != PING && header.opcode != PONG)
            return fail(PROTOCOL_ERROR, "unknown opcode");
        if (!header.fin || header.length > MAX_CONTROL_PAYLOAD)
            return fail(PROTOCOL_ERROR, "a control frame is one frame of at most 125 bytes");
        m_control.clear();
        return std::nullopt;
    }
    if (header.opcode == CONTINUATION) {
        if (!m_in_message)
            return fail(PROTOCOL_ERROR, "a continuation frame without a message");
    } else if (header.opcode == TEXT || header.opcode == BINARY) {
        if (m_in_message)
            return fail(PROTOCOL_ERROR, "a new message before the last one ended");
        if (header.opcode == BINARY)
            return fail(UNSUPPORTED_DATA, "calls are text messages");
        m_in_message = true;
    } else {
        return fail(PROTOCOL_ERROR, "unknown opcode");
    }
    // Counted before a byte of the payload is kept.
    if (header.length > m_max_message - m_message.size())
        return fail(MESSAGE_TOO_BIG, "the message is larger than a call may be");
    // A message in one frame (as a browser sends it) gets its exact size at once.
    if (header.fin && m_message.empty())
        m_message.reserve(static_cast<std::size_t>(header.length));
    return std::nullopt;
}

Event FrameReader::finish(const Frame& ended)
{
    switch (ended.opcode) {
    case PING:
        // The ping's payload is moved out for the pong, which leaves m_control empty.
        return Event{Event::Kind::Ping, std::exchange(m_control, std::string())};
    case PONG:
        return Event{Event::Kind::Pong, {}};
    case CLOSE: {
        if (m_control.empty())
            return Event{Event::Kind::Close, {}, NORMAL};
        if (m_control.size() == 1)
            return fail(PROTOCOL_ERROR, "a close frame's payload starts with a code of two bytes");
        auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m_control[0]) << 8) | static_cast<std::uint8_t>(m_control[1]));
        if (!may_be_sent(code))
            return fail(PROTOCOL_ERROR, "a close code that may not be sent");
        if (!utf8::is_valid(std::string_view(m_control).substr(2)))
            return fail(INVALID_PAYLOAD, "a close reason that is not UTF-8");
        return Event{Event::Kind::Close, {}, static_cast<CloseCode>(code)};
    }
    // Reached only for a TEXT frame or the final CONTINUATION. Clearing m_in_message lets the next
    // TEXT frame start a new message.
    default:
        m_in_message = false;
        std::string message = std::exchange(m_message, std::string());
        if (!utf8::is_valid(message))
            return fail(INVALID_PAYLOAD, "a text message that is not UTF-8");
        return Event{Event::Kind::Message, std::move(message)};
    }
}

} // namespace platform::loopback::websocket

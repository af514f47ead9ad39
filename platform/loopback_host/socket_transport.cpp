// The page's WebSocket at /ipc: each text message is one call; its channel messages and its
// answer go back on the same socket, calls interleaved. When the socket closes, its calls in
// flight are closed and their later events dropped.
//
// The host speaks RFC 6455 itself on the connection that libsoup hands over after the upgrade
// (libsoup's own WebSocket counts its size limit per frame, buffers a fragmented message whole,
// and queues pongs in quadratic time). What it reads from the page:
//
//   byte 0     FIN (0x80), RSV1-3 (0x70, always 0: no extension is offered), opcode (0x0F):
//              0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
//   byte 1     MASK (0x80, always 1 from a client), payload length 0-125, or 126 / 127 for a
//              16-bit / 63-bit big-endian length that follows
//   4 bytes    the masking key; payload byte i is XORed with key[i % 4]
//   payload    a control frame's (close, ping, pong) is at most 125 bytes and never fragmented
//
// It writes the same frames without a mask. Life of a socket: open → (messages)* → closing (a
// close frame sent, what arrives is read and dropped) → ended (the connection closed), or ended at
// once when the page reads nothing of what it is sent.
//
// Costs: a message is read into one buffer (its payload unmasked in place) and parsed from there;
// the limit counts every fragment, and a message that would pass it ends the socket with 1009
// before its payload is read. Each control frame costs constant time; a socket whose pongs pile up
// unread is ended.
#include "platform/ipc/wire.h"
#include "platform/loopback_host/host.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace platform {

namespace {

// The page's socket carries what a POST body carries, counted over all fragments of a message.
constexpr std::size_t MAX_SOCKET_MESSAGE_BYTES = loopback::MAX_BODY_BYTES;
// Read at most this much per turn of the host's loop, so that one busy socket cannot hold up the
// others.
constexpr std::size_t READ_CHUNK_BYTES = 256 << 10;
constexpr std::size_t READS_PER_TURN = 4;
// The page sends no pings; a peer that lets this many pongs wait unread is not reading at all.
constexpr std::size_t MAX_UNREAD_PONGS = 1024;
// After the close frame, how long the host waits for the peer's close before it ends the socket.
constexpr guint CLOSE_LINGER_MS = 1000;

constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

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
    MESSAGE_TOO_BIG = 1009,
};

// One unmasked frame as the host sends it.
std::string frame(Opcode opcode, std::string_view payload)
{
    std::string out;
    out.reserve(payload.size() + 10);
    out += static_cast<char>(0x80 | opcode);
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
    payload += reason.substr(0, MAX_CONTROL_PAYLOAD - 2);
    return payload;
}

} // namespace

// The page's socket: its frames, the message being read, what waits to be written, and its calls
// in flight by id.
struct SocketSession {
    SocketSession(LoopbackHost::Impl* host, GIOStream* stream)
        : host(host), stream(stream), input(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream))),
          output(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream)))
    {
    }
    ~SocketSession()
    {
        drop_source(reading);
        drop_source(writing);
        drop_source(linger);
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    static void drop_source(GSource*& source)
    {
        if (!source)
            return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }

    LoopbackHost::Impl* host;
    GIOStream* stream;
    GPollableInputStream* input;
    GPollableOutputStream* output;
    GSource* reading = nullptr;
    GSource* writing = nullptr;
    GSource* linger = nullptr;

    // Bytes read but not yet taken by a frame (a header, or payload on its way into `message`).
    std::string received;
    // The frame being read: its header is in, `left` bytes of its payload are still to come.
    struct Frame {
        Opcode opcode = CONTINUATION;
        bool fin = false;
        std::array<std::uint8_t, 4> mask{};
        std::uint64_t length = 0;
        std::uint64_t left = 0;
    };
    std::optional<Frame> frame;
    // A control frame's payload, or the data message so far (all its fragments).
    std::string control;
    std::string message;
    bool in_message = false;

    // What waits to be written: frames back to back, `sent` of them already written; the end of
    // every frame and of every pong within `pending`.
    std::string pending;
    std::size_t sent = 0;
    std::deque<std::size_t> frame_ends;
    std::deque<std::size_t> pong_ends;

    std::map<std::int64_t, std::shared_ptr<CallState>> calls;
    // A close frame went out (or the connection is gone): nothing more is read as a call.
    bool closing = false;
    bool ended = false;
};

namespace {

void close_calls(SocketSession& session)
{
    for (auto& [id, call] : session.calls)
        call->close();
    session.calls.clear();
}

void end(const std::shared_ptr<SocketSession>& session)
{
    if (session->ended)
        return;
    session->ended = true;
    session->closing = true;
    close_calls(*session);
    SocketSession::drop_source(session->reading);
    SocketSession::drop_source(session->writing);
    SocketSession::drop_source(session->linger);
    // Released after the current handler is done with the session.
    auto* host = session->host;
    LoopbackHost::Impl::post(host->context, [host, session] { host->sockets.erase(session); });
}

void flush(const std::shared_ptr<SocketSession>& session);

void arm_writing(const std::shared_ptr<SocketSession>& session)
{
    if (session->writing)
        return;
    session->writing = g_pollable_output_stream_create_source(session->output, nullptr);
    std::weak_ptr<SocketSession> weak = session;
    g_source_set_callback(session->writing, G_SOURCE_FUNC(+[](GObject*, gpointer data) {
        if (auto session = static_cast<std::weak_ptr<SocketSession>*>(data)->lock()) {
            SocketSession::drop_source(session->writing);
            flush(session);
        }
        return G_SOURCE_REMOVE;
    }), new std::weak_ptr<SocketSession>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<SocketSession>*>(data); });
    g_source_attach(session->writing, session->host->context.get());
}

// Writes what the socket's buffer takes now; the rest when it drains. Once a close frame is out,
// the writing side ends, and the socket ends when the peer has closed too or at the linger's end.
void flush(const std::shared_ptr<SocketSession>& session)
{
    while (session->sent < session->pending.size()) {
        GError* error = nullptr;
        gssize written = g_pollable_output_stream_write_nonblocking(session->output, session->pending.data() + session->sent,
                                                                     session->pending.size() - session->sent, nullptr, &error);
        if (written < 0) {
            bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(error);
            if (!blocked)
                return end(session);
            break;
        }
        session->sent += static_cast<std::size_t>(written);
    }
    while (!session->frame_ends.empty() && session->frame_ends.front() <= session->sent)
        session->frame_ends.pop_front();
    while (!session->pong_ends.empty() && session->pong_ends.front() <= session->sent)
        session->pong_ends.pop_front();
    if (session->sent == session->pending.size()) {
        session->pending.clear();
        session->sent = 0;
        session->frame_ends.clear();
        session->pong_ends.clear();
        // libsoup keeps the connection's socket on the stream it hands over.
        if (session->closing && !session->ended)
            if (auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(session->stream), "GSocket")))
                g_socket_shutdown(socket, FALSE, TRUE, nullptr);
        return;
    }
    // What was written is dropped from the front now and then, not at every write.
    if (session->sent > (1u << 20) && session->sent * 2 > session->pending.size()) {
        session->pending.erase(0, session->sent);
        for (auto& e : session->frame_ends)
            e -= session->sent;
        for (auto& e : session->pong_ends)
            e -= session->sent;
        session->sent = 0;
    }
    arm_writing(session);
}

void queue(SocketSession& session, Opcode opcode, std::string_view payload)
{
    session.pending += frame(opcode, payload);
    session.frame_ends.push_back(session.pending.size());
    if (opcode == PONG)
        session.pong_ends.push_back(session.pending.size());
}

void send_text(const std::shared_ptr<SocketSession>& session, const std::string& text)
{
    if (session->closing)
        return;
    queue(*session, TEXT, text);
    flush(session);
}

// Sends the close frame after the frame being written, drops what else waits, and reads on only
// to drop what arrives until the peer closes too.
void close_with(const std::shared_ptr<SocketSession>& session, CloseCode code, std::string_view reason)
{
    if (session->closing)
        return;
    session->closing = true;
    close_calls(*session);
    std::string().swap(session->message);
    // A frame half written is finished first; the peer would read garbage otherwise.
    std::size_t keep = session->sent > 0 && !session->frame_ends.empty() ? session->frame_ends.front() : session->sent;
    session->pending.resize(keep);
    while (!session->frame_ends.empty() && session->frame_ends.back() > keep)
        session->frame_ends.pop_back();
    while (!session->pong_ends.empty() && session->pong_ends.back() > keep)
        session->pong_ends.pop_back();
    queue(*session, CLOSE, close_payload(code, reason));
    std::weak_ptr<SocketSession> weak = session;
    session->linger = g_timeout_source_new(CLOSE_LINGER_MS);
    g_source_set_callback(session->linger, +[](gpointer data) {
        if (auto session = static_cast<std::weak_ptr<SocketSession>*>(data)->lock())
            end(session);
        return G_SOURCE_REMOVE;
    }, new std::weak_ptr<SocketSession>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<SocketSession>*>(data); });
    g_source_attach(session->linger, session->host->context.get());
    flush(session);
}

void receive_call(const std::shared_ptr<SocketSession>& session)
{
    auto& host = *session->host;
    auto call = wire::socket_call(session->message);
    std::size_t wire_bytes = session->message.size();
    // The message's bytes are not needed once parsed.
    std::string().swap(session->message);
    if (!call)
        return close_with(session, PROTOCOL_ERROR, call.error());
    auto call_id = call->id;
    auto answer_now = [&](std::string text) {
        send_text(session, wire::socket_message(call_id, CallState::Answer{CallState::Error{std::move(text)}}));
    };
    if (host.stopping)
        return answer_now("the application is stopping");
    if (!call->problem.empty())
        return answer_now(std::move(call->problem));
    if (session->calls.contains(call_id))
        return answer_now(fmt::format("call id {} is already in flight", call_id));
    std::weak_ptr<SocketSession> weak = session;
    session->calls[call_id] = host.open_call(std::move(call->command), std::move(call->arguments), wire_bytes, [weak, call_id](CallState::Event event) {
        auto session = weak.lock();
        if (!session || session->closing)
            return;
        if (std::holds_alternative<CallState::Answer>(event))
            session->calls.erase(call_id);
        send_text(session, wire::socket_message(call_id, event));
    });
}

// A frame's header at the front of `bytes` and its length, or nullopt while it is incomplete; an
// error text for a frame the host does not take.
Result<std::optional<std::pair<SocketSession::Frame, std::size_t>>> read_header(std::string_view text)
{
    using Header = std::optional<std::pair<SocketSession::Frame, std::size_t>>;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t size = text.size();
    if (size < 2)
        return Header();
    SocketSession::Frame header;
    header.fin = bytes[0] & 0x80;
    header.opcode = static_cast<Opcode>(bytes[0] & 0x0F);
    if (bytes[0] & 0x70)
        return Err{std::string("a frame uses an extension that was not agreed")};
    if (!(bytes[1] & 0x80))
        return Err{std::string("a client's frame must be masked")};
    std::size_t at = 2;
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (size < at + extra + 4)
        return Header();
    if (extra) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | bytes[at + i];
        at += extra;
        if (length >> 63)
            return Err{std::string("a frame's length is out of range")};
    }
    std::memcpy(header.mask.data(), bytes + at, 4);
    at += 4;
    header.length = header.left = length;
    return Header(std::pair(header, at));
}

// Checks a frame whose header just came in. Returns false when the socket is closing.
bool start_frame(const std::shared_ptr<SocketSession>& session, const SocketSession::Frame& header)
{
    auto& s = *session;
    bool control = header.opcode >= CLOSE;
    if (control) {
        if (header.opcode != CLOSE && header.opcode != PING && header.opcode != PONG)
            return close_with(session, PROTOCOL_ERROR, "unknown opcode"), false;
        if (!header.fin || header.length > MAX_CONTROL_PAYLOAD)
            return close_with(session, PROTOCOL_ERROR, "a control frame is one frame of at most 125 bytes"), false;
        s.control.clear();
        return true;
    }
    if (header.opcode == CONTINUATION) {
        if (!s.in_message)
            return close_with(session, PROTOCOL_ERROR, "a continuation frame without a message"), false;
    } else if (header.opcode == TEXT || header.opcode == BINARY) {
        if (s.in_message)
            return close_with(session, PROTOCOL_ERROR, "a new message before the last one ended"), false;
        if (header.opcode == BINARY)
            return close_with(session, UNSUPPORTED_DATA, "calls are text messages"), false;
        s.in_message = true;
    } else {
        return close_with(session, PROTOCOL_ERROR, "unknown opcode"), false;
    }
    // Counted before a byte of the payload is kept.
    if (header.length > MAX_SOCKET_MESSAGE_BYTES - s.message.size())
        return close_with(session, MESSAGE_TOO_BIG, "the message is larger than a call may be"), false;
    // A message in one frame (as a browser sends it) gets its exact size at once.
    if (header.fin && s.message.empty())
        s.message.reserve(header.length);
    return true;
}

void end_frame(const std::shared_ptr<SocketSession>& session, const SocketSession::Frame& header)
{
    auto& s = *session;
    switch (header.opcode) {
    case PING:
        // Written with the rest of what was read; counted once the socket's buffer took what it
        // would.
        queue(s, PONG, s.control);
        if (s.pong_ends.size() > MAX_UNREAD_PONGS) {
            flush(session);
            if (s.pong_ends.size() > MAX_UNREAD_PONGS)
                end(session);
        }
        return;
    case PONG:
        return;
    case CLOSE: {
        // Answered with the peer's own code; the socket then ends once it is written.
        CloseCode code = NORMAL;
        if (s.control.size() >= 2)
            code = static_cast<CloseCode>((static_cast<std::uint8_t>(s.control[0]) << 8) | static_cast<std::uint8_t>(s.control[1]));
        return close_with(session, code, "");
    }
    default:
        if (!header.fin)
            return;
        s.in_message = false;
        return receive_call(session);
    }
}

// Takes what `received` holds: frame headers, and payload bytes into their frame's buffer,
// unmasked.
void take_frames(const std::shared_ptr<SocketSession>& session)
{
    auto& s = *session;
    std::size_t at = 0;
    while (!s.closing) {
        if (!s.frame) {
            auto header = read_header(std::string_view(s.received).substr(at));
            if (!header) {
                close_with(session, PROTOCOL_ERROR, header.error());
                break;
            }
            if (!*header)
                break;
            at += (*header)->second;
            if (!start_frame(session, (*header)->first))
                break;
            s.frame = (*header)->first;
        }
        auto& frame = *s.frame;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame.left, s.received.size() - at));
        std::string& into = frame.opcode >= CLOSE ? s.control : s.message;
        std::size_t offset = static_cast<std::size_t>(frame.length - frame.left);
        std::size_t start = into.size();
        into.append(s.received, at, n);
        for (std::size_t i = 0; i < n; ++i)
            into[start + i] = static_cast<char>(into[start + i] ^ frame.mask[(offset + i) & 3]);
        at += n;
        frame.left -= n;
        if (frame.left > 0)
            break;
        auto done = frame;
        s.frame.reset();
        end_frame(session, done);
    }
    if (s.closing)
        s.received.clear();
    else
        s.received.erase(0, at);
}

void receive(const std::shared_ptr<SocketSession>& session)
{
    std::array<char, READ_CHUNK_BYTES> buffer;
    for (std::size_t turn = 0; turn < READS_PER_TURN && !session->ended; ++turn) {
        GError* error = nullptr;
        gssize n = g_pollable_input_stream_read_nonblocking(session->input, buffer.data(), buffer.size(), nullptr, &error);
        if (n < 0) {
            bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(error);
            if (!blocked)
                end(session);
            return;
        }
        if (n == 0)
            return end(session);
        if (session->closing)
            continue;
        session->received.append(buffer.data(), static_cast<std::size_t>(n));
        take_frames(session);
    }
    if (!session->ended && session->sent < session->pending.size() && !session->writing)
        flush(session);
}

} // namespace

void LoopbackHost::Impl::open_socket(GIOStream* stream)
{
    auto session = std::make_shared<SocketSession>(this, stream);
    sockets.insert(session);
    session->reading = g_pollable_input_stream_create_source(session->input, nullptr);
    std::weak_ptr<SocketSession> weak = session;
    g_source_set_callback(session->reading, G_SOURCE_FUNC(+[](GObject*, gpointer data) {
        if (auto session = static_cast<std::weak_ptr<SocketSession>*>(data)->lock())
            receive(session);
        return G_SOURCE_CONTINUE;
    }), new std::weak_ptr<SocketSession>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<SocketSession>*>(data); });
    g_source_attach(session->reading, context.get());
}

void LoopbackHost::Impl::upgrade_socket(SoupServerMessage* msg)
{
    // The page offers its session as the socket's one protocol, and a browser accepts the upgrade
    // only when the host names the protocol it chose; scripts offer none.
    char* protocols[] = {token.data(), nullptr};
    if (!soup_websocket_server_process_handshake(msg, nullptr, protocols, nullptr, nullptr))
        return;
    // Taken from libsoup once the 101 answer is written.
    g_signal_connect(msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* msg, gpointer data) {
        if (GIOStream* stream = soup_server_message_steal_connection(msg))
            static_cast<Impl*>(data)->open_socket(stream);
    }), this);
}

void LoopbackHost::Impl::close_sockets()
{
    for (const auto& session : sockets)
        close_with(session, GOING_AWAY, "the reader stops");
}

} // namespace platform

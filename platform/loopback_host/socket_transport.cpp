// The page's WebSocket at /ipc: each text message is one call; its channel messages and its
// answer go back on the same socket, calls interleaved. When the socket closes, its calls in
// flight are closed and their later events dropped.
//
// The host speaks RFC 6455 itself (frames in websocket_frames.h) on the connection that libsoup
// hands over after the upgrade: libsoup's own WebSocket counts its size limit per frame, buffers a
// fragmented message whole, and queues pongs in quadratic time. Life of a socket: open →
// (messages)* → closing (a close frame sent, what arrives is read and dropped) → ended (the
// connection closed), or ended at once when the page reads nothing of what it is sent.
//
// Costs: a message is read into one buffer and parsed from there; a message that would pass the
// limit ends the socket with 1009 before its payload is read. Each control frame costs constant
// time; a socket whose pongs or answers pile up unread is ended. A socket's calls that wait for
// the main loop are bounded: past the bound its reading waits, so that its calls cannot fill the
// main loop's queue ahead of another socket's (calls the main loop has handed on, however many,
// hold up nothing).
//
// A frame is written whole or not at all: a close frame waits for the frame being written, and a
// socket that does not take the rest of it before the linger's end is ended without a close.
#include "platform/ipc/wire.h"
#include "platform/loopback_host/host.h"
#include "platform/loopback_host/websocket_frames.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <map>

namespace platform {

namespace websocket = loopback::websocket;

namespace {

// The page's socket carries what a POST body carries, counted over all fragments of a message.
constexpr std::size_t MAX_SOCKET_MESSAGE_BYTES = loopback::MAX_BODY_BYTES;
// Read at most this much per turn of the host's loop, so that one busy socket cannot hold up the
// others.
constexpr std::size_t READ_CHUNK_BYTES = 256 << 10;
constexpr std::size_t READS_PER_TURN = 4;
// The page sends no pings; a peer that lets this many pongs wait unread is not reading at all.
constexpr std::size_t MAX_UNREAD_PONGS = 1024;
// The page reads its answers as they come; a peer that lets this much wait behind the answer being
// written (which may be as large as a call) is not reading.
constexpr std::size_t MAX_QUEUED_ANSWER_BYTES = 16 << 20;
// Calls of one socket handed to the main loop and not yet taken by it; the page has a few.
constexpr std::size_t MAX_CALLS_QUEUED = 64;
// After the close frame, how long the host waits for the peer's close before it ends the socket.
constexpr guint CLOSE_LINGER_MS = 1000;

} // namespace

// The page's socket: its frames, what waits to be written, and its calls in flight by id.
struct SocketSession {
    SocketSession(LoopbackHost::Impl* host, GIOStream* stream)
        : host(host), stream(stream), input(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream))),
          output(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream)))
    {
    }
    ~SocketSession()
    {
        loopback::drop_source(reading);
        loopback::drop_source(writing);
        loopback::drop_source(linger);
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    LoopbackHost::Impl* host;
    GIOStream* stream;
    GPollableInputStream* input;
    GPollableOutputStream* output;
    GSource* reading = nullptr;
    GSource* writing = nullptr;
    GSource* linger = nullptr;

    websocket::FrameReader frames{MAX_SOCKET_MESSAGE_BYTES};

    // What waits to be written: frames back to back, `sent` bytes of them already written, the
    // frame being written starting at `frame_start`; within `pending`, the end of every frame and
    // of every pong not wholly written.
    std::string pending;
    std::size_t sent = 0;
    std::size_t frame_start = 0;
    std::deque<std::size_t> frame_ends;
    std::deque<std::size_t> pong_ends;

    std::map<std::int64_t, std::shared_ptr<CallState>> calls;
    // Of those, how many the main loop has not taken yet.
    std::size_t queued = 0;
    // Calls read while MAX_CALLS_QUEUED were queued, opened in order as the main loop takes those;
    // no more is read meanwhile.
    std::deque<std::string> waiting;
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
    session.waiting.clear();
}

void end(const std::shared_ptr<SocketSession>& session)
{
    if (session->ended)
        return;
    session->ended = true;
    session->closing = true;
    close_calls(*session);
    loopback::drop_source(session->reading);
    loopback::drop_source(session->writing);
    loopback::drop_source(session->linger);
    // Released after the current handler is done with the session.
    auto* host = session->host;
    LoopbackHost::Impl::post(host->context, [host, session] { host->sockets.erase(session); });
}

// What one of a session's sources does when it fires; G_SOURCE_CONTINUE keeps the source.
using SessionAction = gboolean (*)(const std::shared_ptr<SocketSession>&);

enum class SourceKind {
    Stream,  // a pollable stream's: its callback gets the stream, then the data
    Timeout, // its callback gets the data alone
};

// A source's hold on its session: weak, so that no source keeps a socket alive.
struct SourceHold {
    std::weak_ptr<SocketSession> session;
    SessionAction act;

    static gboolean fire(gpointer data)
    {
        auto& hold = *static_cast<SourceHold*>(data);
        auto session = hold.session.lock();
        return session ? hold.act(session) : G_SOURCE_REMOVE;
    }
};

// Attaches `source` to the host's loop to run `act` on the session while the session lives.
GSource* attach(const std::shared_ptr<SocketSession>& session, GSource* source, SourceKind kind, SessionAction act)
{
    GSourceFunc callback = SourceHold::fire;
    if (kind == SourceKind::Stream)
        callback = G_SOURCE_FUNC(+[](GObject*, gpointer data) { return SourceHold::fire(data); });
    g_source_set_callback(source, callback, new SourceHold{session, act},
                          [](gpointer data) { delete static_cast<SourceHold*>(data); });
    g_source_attach(source, session->host->context.get());
    return source;
}

void receive(const std::shared_ptr<SocketSession>& session);

void arm_reading(const std::shared_ptr<SocketSession>& session)
{
    if (session->reading)
        return;
    session->reading = attach(session, g_pollable_input_stream_create_source(session->input, nullptr), SourceKind::Stream,
                              [](const std::shared_ptr<SocketSession>& session) -> gboolean {
                                  receive(session);
                                  return G_SOURCE_CONTINUE;
                              });
}

void flush(const std::shared_ptr<SocketSession>& session);

void arm_writing(const std::shared_ptr<SocketSession>& session)
{
    if (session->writing)
        return;
    session->writing = attach(session, g_pollable_output_stream_create_source(session->output, nullptr), SourceKind::Stream,
                              [](const std::shared_ptr<SocketSession>& session) -> gboolean {
                                  loopback::drop_source(session->writing);
                                  flush(session);
                                  return G_SOURCE_REMOVE;
                              });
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
    while (!session->frame_ends.empty() && session->frame_ends.front() <= session->sent) {
        session->frame_start = session->frame_ends.front();
        session->frame_ends.pop_front();
    }
    while (!session->pong_ends.empty() && session->pong_ends.front() <= session->sent)
        session->pong_ends.pop_front();
    if (session->sent == session->pending.size()) {
        session->pending.clear();
        session->sent = 0;
        session->frame_start = 0;
        session->frame_ends.clear();
        session->pong_ends.clear();
        // libsoup keeps the connection's socket on the stream it hands over.
        if (session->closing && !session->ended)
            if (auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(session->stream), "GSocket")))
                g_socket_shutdown(socket, FALSE, TRUE, nullptr);
        return;
    }
    // The frames wholly written are dropped from the front now and then, not at every write.
    if (std::size_t done = session->frame_start; done > (1u << 20) && done * 2 > session->pending.size()) {
        session->pending.erase(0, done);
        for (auto& e : session->frame_ends)
            e -= done;
        for (auto& e : session->pong_ends)
            e -= done;
        session->sent -= done;
        session->frame_start = 0;
    }
    arm_writing(session);
}

void queue(SocketSession& session, websocket::Opcode opcode, std::string_view payload)
{
    session.pending += websocket::frame(opcode, payload);
    session.frame_ends.push_back(session.pending.size());
    if (opcode == websocket::PONG)
        session.pong_ends.push_back(session.pending.size());
}

void send_text(const std::shared_ptr<SocketSession>& session, const std::string& text)
{
    if (session->closing)
        return;
    queue(*session, websocket::TEXT, text);
    flush(session);
    if (!session->ended && !session->frame_ends.empty() && session->pending.size() - session->frame_ends.front() > MAX_QUEUED_ANSWER_BYTES)
        end(session);
}

// Sends the close frame after the frame being written, drops what else waits, and reads on only
// to drop what arrives until the peer closes too.
void close_with(const std::shared_ptr<SocketSession>& session, websocket::CloseCode code, std::string_view reason)
{
    if (session->closing)
        return;
    session->closing = true;
    close_calls(*session);
    arm_reading(session);
    // A frame half written is finished first; the peer would read garbage otherwise.
    std::size_t keep = session->sent > session->frame_start ? session->frame_ends.front() : session->sent;
    session->pending.resize(keep);
    while (!session->frame_ends.empty() && session->frame_ends.back() > keep)
        session->frame_ends.pop_back();
    while (!session->pong_ends.empty() && session->pong_ends.back() > keep)
        session->pong_ends.pop_back();
    queue(*session, websocket::CLOSE, websocket::close_payload(code, reason));
    session->linger = attach(session, g_timeout_source_new(CLOSE_LINGER_MS), SourceKind::Timeout,
                             [](const std::shared_ptr<SocketSession>& session) -> gboolean {
                                 end(session);
                                 return G_SOURCE_REMOVE;
                             });
    flush(session);
}

void admit_waiting(const std::shared_ptr<SocketSession>& session);

void receive_call(const std::shared_ptr<SocketSession>& session, std::string message)
{
    auto& host = *session->host;
    std::size_t wire_bytes = message.size();
    // The call's arguments keep the message's bytes, which their readers parse.
    auto call = wire::socket_call(std::move(message));
    // A call refused here gives back what it took, as an opened one does when it ends.
    if (!call) {
        close_with(session, websocket::PROTOCOL_ERROR, call.error());
        return loopback::give_back(wire_bytes);
    }
    auto call_id = call->id;
    auto answer_now = [&](std::string text) {
        call->arguments = {};
        loopback::give_back(wire_bytes);
        send_text(session, wire::socket_message(call_id, CallState::Answer{CallState::Error{std::move(text)}}));
    };
    if (host.stopping)
        return answer_now("the application is stopping");
    if (!call->problem.empty())
        return answer_now(std::move(call->problem));
    if (session->calls.contains(call_id))
        return answer_now(fmt::format("call id {} is already in flight", call_id));
    std::weak_ptr<SocketSession> weak = session;
    auto deliver = [weak, call_id](CallState::Event event) {
        auto session = weak.lock();
        if (!session || session->closing)
            return;
        if (std::holds_alternative<CallState::Answer>(event))
            session->calls.erase(call_id);
        send_text(session, wire::socket_message(call_id, event));
    };
    auto routed = [weak] {
        if (auto session = weak.lock()) {
            --session->queued;
            admit_waiting(session);
        }
    };
    ++session->queued;
    session->calls[call_id] = host.open_call(std::move(call->command), std::move(call->arguments), wire_bytes, deliver, routed);
}

// Opens the calls that waited, as far as the bound allows; reading goes on once none waits.
void admit_waiting(const std::shared_ptr<SocketSession>& session)
{
    while (!session->closing && !session->waiting.empty() && session->queued < MAX_CALLS_QUEUED) {
        std::string message = std::move(session->waiting.front());
        session->waiting.pop_front();
        receive_call(session, std::move(message));
    }
    if (!session->closing && session->waiting.empty())
        arm_reading(session);
}

// What the page's frames amount to; false once the socket is closing.
bool handle(const std::shared_ptr<SocketSession>& session, websocket::Event event)
{
    using Kind = websocket::Event::Kind;
    auto& s = *session;
    switch (event.kind) {
    case Kind::Message:
        if (s.queued < MAX_CALLS_QUEUED && s.waiting.empty())
            receive_call(session, std::move(event.payload));
        else
            s.waiting.push_back(std::move(event.payload));
        break;
    case Kind::Ping:
        // Written with the rest of what was read; counted once the socket's buffer took what it
        // would.
        queue(s, websocket::PONG, event.payload);
        if (s.pong_ends.size() > MAX_UNREAD_PONGS) {
            flush(session);
            if (s.pong_ends.size() > MAX_UNREAD_PONGS)
                end(session);
        }
        break;
    case Kind::Pong:
        break;
    case Kind::Close:
        // Answered with the peer's own code; the socket then ends once it is written.
        close_with(session, event.code, "");
        break;
    case Kind::Fail:
        close_with(session, event.code, event.payload);
        break;
    }
    return !s.closing;
}

void receive(const std::shared_ptr<SocketSession>& session)
{
    std::array<char, READ_CHUNK_BYTES> buffer;
    for (std::size_t turn = 0; turn < READS_PER_TURN && !session->ended && session->waiting.empty(); ++turn) {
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
        session->frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                             [&](websocket::Event event) { return handle(session, std::move(event)); });
    }
    // Read on once the calls that wait are opened.
    if (!session->waiting.empty())
        loopback::drop_source(session->reading);
    if (!session->ended && session->sent < session->pending.size() && !session->writing)
        flush(session);
}

} // namespace

void LoopbackHost::Impl::open_socket(GIOStream* stream)
{
    auto session = std::make_shared<SocketSession>(this, stream);
    sockets.insert(session);
    arm_reading(session);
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
        close_with(session, websocket::GOING_AWAY, "the reader stops");
}

} // namespace platform

// The page's WebSocket at /ipc: each text message is one call; its channel messages and its
// answer go back on the same socket, calls interleaved. When the socket closes, its calls in
// flight are closed and their later events dropped.
#include "platform/ipc/wire.h"
#include "platform/loopback_host/host.h"

#include <fmt/format.h>

#include <map>

namespace platform {

namespace {

// The page's socket carries what a POST body carries.
constexpr guint64 MAX_SOCKET_MESSAGE_BYTES = loopback::MAX_BODY_BYTES;

} // namespace

// The page's socket and its calls in flight by id.
struct SocketSession {
    explicit SocketSession(SoupWebsocketConnection* socket)
        : connection(static_cast<SoupWebsocketConnection*>(g_object_ref(socket))) {}
    ~SocketSession() { g_object_unref(connection); }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    SoupWebsocketConnection* connection;
    std::map<std::int64_t, std::shared_ptr<CallState>> calls;
    bool closed = false;
};

namespace {

using SocketLink = loopback::Link<SocketSession>;

void close_calls(SocketSession& session)
{
    for (auto& [id, call] : session.calls)
        call->close();
    session.calls.clear();
}

void receive_call(LoopbackHost::Impl& host, const std::shared_ptr<SocketSession>& session, GBytes* message)
{
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto call = wire::socket_call(data ? std::string_view(data, size) : std::string_view());
    if (!call)
        return soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR, call.error().c_str());
    auto call_id = call->id;
    auto answer_now = [&](std::string text) {
        soup_websocket_connection_send_text(session->connection,
                                            wire::socket_message(call_id, CallState::Answer{CallState::Error{std::move(text)}}).c_str());
    };
    if (host.stopping)
        return answer_now("the application is stopping");
    if (!call->problem.empty())
        return answer_now(std::move(call->problem));
    if (session->calls.contains(call_id))
        return answer_now(fmt::format("call id {} is already in flight", call_id));
    std::weak_ptr<SocketSession> weak = session;
    session->calls[call_id] = host.open_call(std::move(call->command), std::move(call->arguments), [weak, call_id](CallState::Event event) {
        auto session = weak.lock();
        if (!session || session->closed)
            return;
        if (std::holds_alternative<CallState::Answer>(event))
            session->calls.erase(call_id);
        soup_websocket_connection_send_text(session->connection, wire::socket_message(call_id, event).c_str());
    });
}

void message_received(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data)
{
    auto& [self, weak] = *static_cast<SocketLink*>(data);
    auto session = weak.lock();
    if (!session || session->closed)
        return;
    if (type != SOUP_WEBSOCKET_DATA_TEXT)
        return soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA,
                                               "calls are text messages");
    receive_call(*self, session, message);
}

void closed(SoupWebsocketConnection*, gpointer data)
{
    auto& [self, weak] = *static_cast<SocketLink*>(data);
    auto session = weak.lock();
    if (!session || session->closed)
        return;
    session->closed = true;
    close_calls(*session);
    LoopbackHost::Impl::post(self->context, [self = self, session] { self->sockets.erase(session); });
}

} // namespace

void LoopbackHost::Impl::open_socket(SoupWebsocketConnection* connection)
{
    auto session = std::make_shared<SocketSession>(connection);
    soup_websocket_connection_set_max_incoming_payload_size(connection, MAX_SOCKET_MESSAGE_BYTES);
    sockets.insert(session);
    g_signal_connect_data(connection, "message", G_CALLBACK(message_received), new SocketLink(this, session),
                          loopback::release_link<SocketSession>, GConnectFlags(0));
    g_signal_connect_data(connection, "closed", G_CALLBACK(closed), new SocketLink(this, session),
                          loopback::release_link<SocketSession>, GConnectFlags(0));
}

void LoopbackHost::Impl::close_sockets()
{
    for (const auto& session : sockets) {
        close_calls(*session);
        if (!session->closed)
            soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the reader stops");
    }
}

} // namespace platform

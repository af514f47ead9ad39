// The life of the host's connections, kept short so that descriptors come back: a deadline for
// each request head; a keep-alive connection between requests is closed as soon as its peer has
// closed it, or at its deadline; and listening goes on after the process ran out of descriptors.
//
// libsoup 3.2 does none of the last three itself: a connection idle between requests that its peer
// closes stays open (CLOSE-WAIT) for good, an idle one has no deadline, and a failed accept ends
// its listening. So the host watches each keep-alive connection from the end of one request until
// the next one starts (IdleWatch), and the listening socket for connections no one accepts.
//
// IdleWatch: armed when a request finishes (libsoup then waits for the next head on the same
// connection); ends when the next request starts (libsoup owns the connection again), when libsoup
// drops the connection itself, or by closing the connection: when it turns readable with nothing
// to read (the peer closed or reset it) or at its deadline. Its watch has a higher priority than
// libsoup's own, so the host sees the peer's close first and takes the connection while libsoup
// still waits on it.
#include "platform/loopback_host/host.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// A connection gets this long for each request head, and an idle keep-alive connection as long
// for its next one; a page sends a head at once and reconnects cheaply.
constexpr guint HEAD_DEADLINE_SECONDS = 10;
// While the process has no descriptor to spare, how long the host waits before it looks again.
constexpr guint RELISTEN_PAUSE_MS = 100;

constexpr const char* HEAD_DEADLINE_KEY = "quorel-head-deadline";

gboolean drop_connection(gpointer socket)
{
    g_socket_shutdown(G_SOCKET(socket), TRUE, TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

// Whether a readable socket has nothing to read: its peer closed or reset it.
bool peer_has_closed(GSocket* socket)
{
    char byte = 0;
    ssize_t n = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

struct IdleWatch {
    LoopbackHost::Impl* host = nullptr;
    // The finished request: it holds libsoup's connection, which closing takes from libsoup.
    SoupServerMessage* finished = nullptr;
    GSocket* socket = nullptr;
    GSource* readable = nullptr;
    GSource* deadline = nullptr;
    gulong disconnected_handler = 0;

    ~IdleWatch()
    {
        loopback::drop_source(readable);
        loopback::drop_source(deadline);
        g_signal_handler_disconnect(finished, disconnected_handler);
        g_object_unref(finished);
    }
};

void IdleWatchDelete::operator()(IdleWatch* watch) const { delete watch; }

namespace loopback {

void disarm_head_deadline(SoupServerMessage* msg) { g_object_set_data(G_OBJECT(msg), HEAD_DEADLINE_KEY, nullptr); }

} // namespace loopback

void LoopbackHost::Impl::end_idle_watch(GSocket* socket, Closing closing)
{
    auto found = idle.find(socket);
    if (found == idle.end())
        return;
    auto watch = std::move(found->second);
    idle.erase(found);
    if (closing == Closing::Close) {
        // libsoup lets go of the connection, and its descriptor is closed here.
        if (GIOStream* stream = soup_server_message_steal_connection(watch->finished)) {
            g_io_stream_close(stream, nullptr, nullptr);
            g_object_unref(stream);
        }
    }
}

void LoopbackHost::Impl::watch_idle(SoupServerMessage* finished)
{
    GSocket* socket = soup_server_message_get_socket(finished);
    if (!socket || stopping)
        return;
    end_idle_watch(socket, Closing::Leave);
    std::unique_ptr<IdleWatch, IdleWatchDelete> watch(new IdleWatch);
    watch->host = this;
    watch->finished = static_cast<SoupServerMessage*>(g_object_ref(finished));
    watch->socket = socket;
    // libsoup dropped the connection itself (it keeps no other alive).
    watch->disconnected_handler = g_signal_connect(finished, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
        auto* watch = static_cast<IdleWatch*>(data);
        watch->host->end_idle_watch(watch->socket, Closing::Leave);
    }), watch.get());

    watch->readable = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_priority(watch->readable, G_PRIORITY_HIGH);
    g_source_set_callback(watch->readable, G_SOURCE_FUNC(+[](GSocket* socket, GIOCondition, gpointer data) {
        auto* host = static_cast<Impl*>(data);
        host->end_idle_watch(socket, peer_has_closed(socket) ? Closing::Close : Closing::Leave);
        return G_SOURCE_REMOVE;
    }), this, nullptr);
    g_source_attach(watch->readable, context.get());

    watch->deadline = g_timeout_source_new_seconds(HEAD_DEADLINE_SECONDS);
    g_source_set_callback(watch->deadline, +[](gpointer data) {
        auto* watch = static_cast<IdleWatch*>(data);
        watch->host->end_idle_watch(watch->socket, Closing::Close);
        return G_SOURCE_REMOVE;
    }, watch.get(), nullptr);
    g_source_attach(watch->deadline, context.get());
    idle.emplace(socket, std::move(watch));
}

void LoopbackHost::Impl::request_started(SoupServerMessage* msg)
{
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket)
        return;
    // The next request on a kept-alive connection: libsoup reads it.
    end_idle_watch(socket, Closing::Leave);
    // Small answers leave at once, not after the peer's delayed ACK.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    // Disarmed once the head is in; until then the connection may cost nothing.
    GSource* deadline = g_timeout_source_new_seconds(HEAD_DEADLINE_SECONDS);
    g_source_set_callback(deadline, drop_connection, g_object_ref(socket), g_object_unref);
    g_source_attach(deadline, context.get());
    g_object_set_data_full(G_OBJECT(msg), HEAD_DEADLINE_KEY, deadline, [](gpointer source) {
        auto* held = static_cast<GSource*>(source);
        loopback::drop_source(held);
    });
}

// Runs only when the listening socket has a connection waiting and libsoup's own watch did not
// take it first: that watch is gone, as libsoup stops listening when an accept fails. The host
// listens again once a descriptor is free.
void LoopbackHost::Impl::guard_listening()
{
    listen_guard = g_socket_create_source(listener, G_IO_IN, nullptr);
    g_source_set_priority(listen_guard, G_PRIORITY_LOW);
    g_source_set_callback(listen_guard, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_source_unref(self->listen_guard);
        self->listen_guard = g_timeout_source_new(RELISTEN_PAUSE_MS);
        g_source_set_callback(self->listen_guard, +[](gpointer data) {
            auto* self = static_cast<Impl*>(data);
            g_source_unref(self->listen_guard);
            self->listen_guard = nullptr;
            int spare = dup(g_socket_get_fd(self->listener));
            if (spare >= 0) {
                close(spare);
                self->start_listening();
            }
            self->guard_listening();
            return G_SOURCE_REMOVE;
        }, self, nullptr);
        g_source_attach(self->listen_guard, self->context.get());
        return G_SOURCE_REMOVE;
    }), this, nullptr);
    g_source_attach(listen_guard, context.get());
}

void LoopbackHost::Impl::watch_connections()
{
    g_signal_connect(server, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
        static_cast<Impl*>(data)->request_started(msg);
    }), this);
    g_signal_connect(server, "request-finished", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
        static_cast<Impl*>(data)->watch_idle(msg);
    }), this);
    guard_listening();
}

void LoopbackHost::Impl::stop_watching_connections()
{
    idle.clear();
    loopback::drop_source(listen_guard);
}

} // namespace platform

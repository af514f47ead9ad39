// The loopback host's inside, shared by its files, one job each: access.cpp (Host, Origin and the
// session, checked before any body is read), asset_serving.cpp (the embedded assets),
// post_transport.cpp (POST /ipc/<name>), socket_transport.cpp (the page's WebSocket),
// websocket_frames.cpp (that socket's frames, pure), connections.cpp (deadlines, closed peers,
// listening) and server.cpp (start, stop, routing calls to the main loop). Everything here runs on
// the host thread unless it says otherwise.
#pragma once

#include "platform/loopback_host/loopback_host.h"

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace platform {

struct PostCall;
struct SocketSession;
struct IdleWatch;
struct IdleWatchDelete {
    void operator()(IdleWatch* watch) const;
};

struct LoopbackHost::Impl {
    AppHandle app;
    CallRouter router;
    std::string token;
    int port = 0;
    std::string policy;
    GSocket* listener = nullptr;
    // Shared with the wake functions of calls, which may outlive the host.
    std::shared_ptr<GMainContext> context{g_main_context_new(), g_main_context_unref};
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Host thread only.
    SoupServer* server = nullptr;
    std::set<std::shared_ptr<PostCall>> posts;
    std::set<std::shared_ptr<SocketSession>> sockets;
    // Keep-alive connections between two requests, by socket.
    std::map<GSocket*, std::unique_ptr<IdleWatch, IdleWatchDelete>> idle;
    // Watches the listening socket for connections that libsoup no longer accepts.
    GSource* listen_guard = nullptr;
    bool stopping = false;

    Impl(AppHandle app_handle, CallRouter call_router) : app(std::move(app_handle)), router(std::move(call_router)) {}
    ~Impl();

    // Runs fn on the host thread, later, whatever thread calls.
    static void post(const std::shared_ptr<GMainContext>& context, std::function<void()> fn);

    // server.cpp: a call handed to the main loop; `deliver` gets its events on the host thread, and
    // `routed` (when given) runs there once the main loop has taken the call (a synchronous body
    // has run, an asynchronous one has been handed on). `wire_bytes` is the size of the call as it
    // came.
    std::shared_ptr<CallState> open_call(std::string command, std::variant<Arguments, RawPayload> arguments, std::size_t wire_bytes,
                                         std::function<void(CallState::Event)> deliver, std::function<void()> routed = {});
    void route_call(const Invoke& invoke);
    void run(std::promise<void>& ready);
    void start_listening();

    // connections.cpp
    enum class Closing { Leave, Close };
    void watch_connections();
    void stop_watching_connections();
    void request_started(SoupServerMessage* msg);
    void watch_idle(SoupServerMessage* finished);
    void end_idle_watch(GSocket* socket, Closing closing);
    void guard_listening();

    // access.cpp
    void check_request(SoupServerMessage* msg, const char* path, GHashTable* query);
    // asset_serving.cpp
    void serve_asset(SoupServerMessage* msg, const char* path);
    // post_transport.cpp
    // `length`: the body's Content-Length, checked against the limit.
    void collect_post_body(SoupServerMessage* msg, goffset length);
    void serve_post_call(SoupServerMessage* msg, std::string command);
    void close_posts();
    // socket_transport.cpp
    void upgrade_socket(SoupServerMessage* msg);
    void open_socket(GIOStream* stream);
    void close_sockets();
};

namespace loopback {

// Indexing sends the page texts and line regions of a whole document in one call; a 1,000-page
// book runs to tens of MiB. Anything past this is not the page.
constexpr goffset MAX_BODY_BYTES = 256 << 20;

// connections.cpp: the request head is in; the connection's head deadline no longer applies.
void disarm_head_deadline(SoupServerMessage* msg);

std::string header(SoupServerMessage* msg, const char* name);
bool has_header(SoupServerMessage* msg, const char* name);
// Takes the first item of a header's list, up to `separator`, off `list`: without blanks and tabs
// at either end; `list` keeps what follows the separator, or nothing when there is none.
std::string_view take_item(std::string_view& list, char separator);
void set_text(SoupServerMessage* msg, guint status, std::string_view text);
// Whether the request is POST /ipc/<name>: a call, the one request that has a body.
bool is_post_call(SoupServerMessage* msg, std::string_view path);
// After a call of `wire_bytes` has let go of its memory, answered or refused: a large one hands
// what the allocator keeps back to the system.
void give_back(std::size_t wire_bytes);
// 302 to the app page, the Location as written (libsoup's own redirect makes it absolute).
void redirect(SoupServerMessage* msg, const std::string& location);

// Takes a source off its loop and lets go of it; nothing when there is none.
inline void drop_source(GSource*& source)
{
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

// A pair of the host and a weak reference, as the user data of a libsoup signal.
template <class T>
using Link = std::pair<LoopbackHost::Impl*, std::weak_ptr<T>>;

template <class T>
void release_link(gpointer data, GClosure*)
{
    delete static_cast<Link<T>*>(data);
}

} // namespace loopback

} // namespace platform

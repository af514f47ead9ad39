// The loopback host's start and stop, the routing of its paths and the hand-over of calls to the
// main loop.
#include "platform/log/log.h"
#include "platform/loopback_host/access.h"
#include "platform/loopback_host/asset_serving.h"
#include "platform/loopback_host/host.h"

#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform";

// Connections not yet accepted wait in the kernel; the host accepts as fast as they come.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// A call of this size or more gives the memory it took back to the system when it ends.
constexpr std::size_t GIVE_BACK_AFTER_BYTES = 16 << 20;

// Strips only spaces and tabs from both ends, so " a\t" becomes "a" while other whitespace stays.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

namespace loopback {

// libsoup joins repeated headers into one comma-separated list. An absent header yields an empty
// string, which looks like an empty value, so callers that must tell them apart use has_header.
std::string header(SoupServerMessage* msg, const char* name)
{
    const char* value = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name);
    return value ? value : "";
}

bool has_header(SoupServerMessage* msg, const char* name)
{
    return soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name) != nullptr;
}

// Pops the first item off `list`, trimmed, and moves `list` past its separator; with "a, b" and
// ',' it returns "a" and leaves " b". The last item leaves `list` empty, ending a caller's loop.
std::string_view take_item(std::string_view& list, char separator)
{
    auto end = list.find(separator);
    auto item = trim(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    return item;
}

void set_text(SoupServerMessage* msg, guint status, std::string_view text)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
}

// The size check demands a name after "/ipc/", so "/ipc/" alone is not a call; the name is what
// follows those five characters.
bool is_post_call(SoupServerMessage* msg, std::string_view path)
{
    return std::string_view(soup_server_message_get_method(msg)) == "POST" && path.starts_with("/ipc/") && path.size() > 5;
}

// At or above 16 MiB (16 << 20 = 16,777,216 bytes) malloc_trim(0) hands freed heap back to the
// system; smaller calls skip it, so frequent small calls do not pay the cost of trimming.
void give_back(std::size_t wire_bytes)
{
    if (wire_bytes >= GIVE_BACK_AFTER_BYTES)
        malloc_trim(0);
}

// Sets a 302 and the Location header only; no body is written.
void redirect(SoupServerMessage* msg, const std::string& location)
{
    soup_server_message_set_status(msg, SOUP_STATUS_FOUND, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", location.c_str());
}

} // namespace loopback

LoopbackHost::Impl::~Impl()
{
    if (listener)
        g_object_unref(listener);
    if (loop)
        g_main_loop_unref(loop);
}

// Runs `fn` once, on whichever thread iterates `context`, and may be called from any thread. The
// source owns the heap copy of `fn` and deletes it when the source goes, even if it never ran.
// After the unref, the context holds the only reference.
void LoopbackHost::Impl::post(const std::shared_ptr<GMainContext>& context, std::function<void()> fn)
{
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context.get());
    g_source_unref(source);
}

std::shared_ptr<CallState> LoopbackHost::Impl::open_call(std::string command, std::variant<Arguments, RawPayload> arguments,
                                                         std::size_t wire_bytes, std::function<void(CallState::Event)> deliver,
                                                         std::function<void()> routed)
{
    // The wake function runs on whichever thread answers; it only queues the collection here.
    auto self = std::make_shared<std::weak_ptr<CallState>>();
    auto wake = [context = context, self, deliver] {
        post(context, [self, deliver] {
            if (auto call = self->lock())
                for (auto& event : call->take())
                    deliver(std::move(event));
        });
    };
    // A large call's arguments, once read, are many small blocks, which the allocator keeps once
    // freed; the call's last owner hands them back to the system (the arguments are gone by then).
    auto call = std::shared_ptr<CallState>(new CallState(wake), [wire_bytes](CallState* call) {
        delete call;
        loopback::give_back(wire_bytes);
    });
    *self = call;
    // Routing happens on the app's main loop. `routed` then comes back to the host's context, so a
    // caller learns, on its own thread, when the main loop has taken the call.
    Invoke invoke(std::move(command), std::move(arguments), app, call);
    app.main_loop().dispatch([this, invoke, routed = std::move(routed)] {
        route_call(invoke);
        if (routed)
            post(context, routed);
    });
    return call;
}

void LoopbackHost::Impl::route_call(const Invoke& invoke)
{
    // The router is a boundary: whatever a handler throws becomes the call's error.
    try {
        router(invoke);
    } catch (const std::exception& error) {
        invoke.reject(fmt::format("command {} failed: {}", invoke.command(), error.what()));
    } catch (...) {
        invoke.reject(fmt::format("command {} failed", invoke.command()));
    }
}

// Runs on the host's own thread until the loop quits. Shutdown marks the host as stopping first,
// so requests still in flight are refused. It then closes calls and sockets, disconnects the
// server, and lets the queued handlers run before the sets are emptied.
void LoopbackHost::Impl::run(std::promise<void>& ready)
{
    g_main_context_push_thread_default(context.get());
    server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    watch_connections();
    auto early = +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        static_cast<Impl*>(data)->check_request(msg, path, query);
    };
    soup_server_add_early_handler(server, nullptr, early, this, nullptr);
    soup_server_add_early_handler(server, "/ipc", early, this, nullptr);
    soup_server_add_handler(
        server, nullptr,
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
            static_cast<Impl*>(data)->serve_asset(msg, path);
        },
        this, nullptr);
    soup_server_add_handler(
        server, "/ipc",
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            std::string_view target(path);
            // Only an Upgrade on exactly "/ipc" becomes the WebSocket; a POST to "/ipc/<name>" is
            // a call, and anything else under "/ipc" is served as an asset.
            if (target == "/ipc" && loopback::has_header(msg, "Upgrade"))
                return self->upgrade_socket(msg);
            if (loopback::is_post_call(msg, target))
                return self->serve_post_call(msg, std::string(target.substr(5)));
            self->serve_asset(msg, path);
        },
        this, nullptr);
    start_listening();
    // Set after the listen attempt, so serve() returns only once listening was tried; a failed
    // listen is only logged.
    ready.set_value();
    g_main_loop_run(loop);
    stopping = true;
    stop_watching_connections();
    close_posts();
    close_sockets();
    soup_server_disconnect(server);
    // Lets the closes above run their handlers before the server goes.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    posts.clear();
    sockets.clear();
    g_object_unref(server);
    server = nullptr;
    g_main_context_pop_thread_default(context.get());
}

void LoopbackHost::Impl::start_listening()
{
    GError* error = nullptr;
    if (!soup_server_listen_socket(server, listener, SoupServerListenOptions(0), &error)) {
        log::error(LOG_TARGET, "cannot serve on 127.0.0.1:{}: {}", port, error->message);
        g_error_free(error);
    }
}

LoopbackHost::LoopbackHost(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::unique_ptr<LoopbackHost>> LoopbackHost::bind(AppHandle app, CallRouter router)
{
    auto impl = std::make_unique<Impl>(std::move(app), std::move(router));
    impl->token = TRY(loopback::new_session_token());
    GError* error = nullptr;
    // Binding to port 0 on the IPv4 loopback lets the kernel pick a free port, which is read back
    // from the socket's local address.
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (socket) {
        impl->listener = socket;
        g_socket_set_listen_backlog(socket, LISTEN_BACKLOG);
        // Accepted connections inherit it on Linux; each request sets it again in any case.
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        g_object_unref(loopback);
        bool bound = g_socket_bind(socket, address, FALSE, &error) && g_socket_listen(socket, &error);
        g_object_unref(address);
        if (bound) {
            GSocketAddress* local = g_socket_get_local_address(socket, &error);
            if (local) {
                impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
                g_object_unref(local);
            }
        }
    }
    // A port not above zero means a step failed; the message is GError's when there is one, else
    // "no port".
    if (impl->port <= 0) {
        std::string reason = error ? error->message : "no port";
        if (error)
            g_error_free(error);
        return Err{"cannot listen on 127.0.0.1: " + reason};
    }
    impl->policy = loopback::page_policy(impl->port);
    // The loop belongs to this host's own context and does not run until serve() starts the
    // thread.
    impl->loop = g_main_loop_new(impl->context.get(), FALSE);
    return std::unique_ptr<LoopbackHost>(new LoopbackHost(std::move(impl)));
}

int LoopbackHost::port() const { return m_impl->port; }

std::string LoopbackHost::launch_url() const
{
    return fmt::format("http://127.0.0.1:{}/launch?token={}", m_impl->port, m_impl->token);
}

void LoopbackHost::serve()
{
    std::promise<void> ready;
    auto started = ready.get_future();
    // The promise lives in this frame, and the wait below keeps the frame alive until run() has
    // set it.
    m_impl->thread = std::thread([impl = m_impl.get(), &ready] { impl->run(ready); });
    started.wait();
}

void LoopbackHost::stop()
{
    // Does nothing unless serve() started the thread, and nothing again after a join, so the
    // destructor may call it.
    if (!m_impl->thread.joinable())
        return;
    // Queued, so that it also ends a loop that has not started running yet.
    Impl::post(m_impl->context, [loop = m_impl->loop] { g_main_loop_quit(loop); });
    m_impl->thread.join();
}

} // namespace platform

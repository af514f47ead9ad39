/*
 * Runs an HTTP and WebSocket server on a loopback TCP socket, on a GLib main context driven by its
 * own thread, which serves embedded assets and turns requests under /ipc into command calls. bind
 * makes the Impl, the token and the listening socket; serve starts a thread in Impl::run, which
 * wires libsoup's handlers and blocks in the loop until stop queues a quit. Request heads pass
 * check_request before any body is read; POST /ipc/<name> and socket messages then go through
 * open_call, which routes on the app's main loop and gets events back through a wake function that
 * posts to the host context. PostCall and SocketSession objects live in Impl's posts and sockets
 * sets, which are touched on the host thread; libsoup callbacks reach them through weak links.
 */
#include "platform/loopback_host/loopback_host.h"

#include "platform/assets/assets.h"
#include "platform/log/log.h"
#include "platform/loopback_host/session.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <set>
#include <thread>

namespace platform {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform";

// Indexing sends the page texts and line regions of a whole document in one call; a 1,000-page
// book runs to tens of MiB. Anything past this is not the page.
constexpr goffset MAX_BODY_BYTES = 256 << 20;
// A connection gets this long for each request head (an idle keep-alive connection for its next
// one); a page sends a head at once and reconnects cheaply.
constexpr guint HEAD_DEADLINE_SECONDS = 10;
// Connections not yet accepted wait in the kernel; the host accepts as fast as they come.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// The page's socket carries what a POST body carries.
constexpr guint64 MAX_SOCKET_MESSAGE_BYTES = MAX_BODY_BYTES;

// Key under which request_started stores a message's head-deadline source; because the stored data
// is freed by destroy_source, clearing the key also destroys the timer.
constexpr const char* HEAD_DEADLINE_KEY = "quorel-head-deadline";

// Builds the last NDJSON line of a POST call: Ok gives {"ok":value}, Error gives {"error":text}. A
// Bytes answer arrives here only when it was not the call's first event, because deliver_post
// sends a first Bytes answer raw.
std::string final_line(const CallState::Answer& answer)
{
    WireValue line = WireValue::object();
    if (const auto* ok = std::get_if<CallState::Ok>(&answer))
        line["ok"] = ok->value;
    else if (const auto* error = std::get_if<CallState::Error>(&answer))
        line["error"] = error->text;
    else
        line["error"] = "the command answered with bytes after sending channel messages";
    return json::dump(line) + "\n";
}

// Every event that is not a Message is read as an Answer.
std::string event_line(const CallState::Event& event)
{
    if (const auto* message = std::get_if<CallState::Message>(&event)) {
        WireValue line = WireValue::object();
        line["channel"] = message->channel;
        line["message"] = message->message;
        return json::dump(line) + "\n";
    }
    return final_line(std::get<CallState::Answer>(event));
}

// {"id":…,"channel":…,"message":…} or {"id":…,"ok":…} / {"id":…,"error":…}
std::string socket_message(std::int64_t id, const CallState::Event& event)
{
    WireValue out = WireValue::object();
    out["id"] = id;
    if (const auto* message = std::get_if<CallState::Message>(&event)) {
        out["channel"] = message->channel;
        out["message"] = message->message;
    } else if (const auto* ok = std::get_if<CallState::Ok>(&std::get<CallState::Answer>(event))) {
        out["ok"] = ok->value;
    } else if (const auto* error = std::get_if<CallState::Error>(&std::get<CallState::Answer>(event))) {
        out["error"] = error->text;
    } else {
        // A Bytes answer has no JSON form on the socket, so it becomes an error, and the page
        // still gets a final message for its id.
        out["error"] = "the command answered with bytes, which only POST /ipc/<name> carries";
    }
    return json::dump(out);
}

// Parses without exceptions, so bad input yields a discarded value. Bodies that are not JSON
// objects are not refused; they go on as a RawPayload with the reason, and the handler decides.
// Examples: an empty body gives "not JSON", and "[1,2]" gives "JSON but not an object".
std::variant<Json, RawPayload> parse_arguments(std::string body)
{
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return RawPayload{std::move(body), "the request body is not JSON"};
    if (!parsed.is_object())
        return RawPayload{std::move(body), "the request body is JSON but not an object"};
    return parsed;
}

// The Content-Security-Policy of every page and worker the host serves: everything from its own
// origin only, plus what pdf.js makes itself (blob:/data: images, fonts and workers) and the
// page's command socket.
std::string page_policy(int port)
{
    // The port fills both {0} slots, so the page's socket may connect back under either loopback
    // name.
    return fmt::format("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
                       "font-src 'self' blob: data:; worker-src 'self' blob:; "
                       "connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0}; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                       port);
}

// The text is copied, so it need not outlive the call.
void set_text(SoupServerMessage* msg, guint status, std::string_view text)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
}

// A refused connection stays open this long after its answer, unread, so that the client reads
// the answer before the close resets the connection.
constexpr guint REFUSED_LINGER_SECONDS = 1;

// Timer callback of refuse. It closes the stolen stream and runs once; the source's destroy notify
// then drops the stream reference that the source holds.
gboolean close_refused(gpointer stream)
{
    g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// Refuses a request before any of its body is read: the connection is taken from libsoup, the
// answer written on it and the connection ended, so that a client cannot make the host read (or
// keep) a body it never authorized.
void refuse(SoupServerMessage* msg, GMainContext* context, guint status, std::string_view text)
{
    // Without a socket the connection cannot be taken over, so the answer goes out through libsoup
    // as usual.
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket)
        return set_text(msg, status, text);
    // Kept alive across the steal, because the socket is used below after the message gives up the
    // connection.
    g_object_ref(socket);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    // Example: 403 with "forbidden host" gives "HTTP/1.1 403 Forbidden", Content-Length 14, then
    // the text.
    auto answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                              status, soup_status_get_phrase(status), text.size(), text);
    // A fresh connection's send buffer takes a few hundred bytes at once; nothing else is owed.
    g_socket_send(socket, answer.data(), answer.size(), nullptr, nullptr);
    // Only the sending side is shut. The client reads the answer and then end of stream; the full
    // close waits for the linger timer.
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    g_object_unref(socket);
    GSource* linger = g_timeout_source_new_seconds(REFUSED_LINGER_SECONDS);
    // The timer takes over the stream reference returned by steal_connection and releases it when
    // the source is destroyed.
    g_source_set_callback(linger, close_refused, stream, g_object_unref);
    g_source_attach(linger, context);
    g_source_unref(linger);
}

// Repeated headers come back joined by commas. An absent header gives "", so has_header is used
// wherever absent and empty must differ.
std::string header(SoupServerMessage* msg, const char* name)
{
    const char* value = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name);
    return value ? value : "";
}

bool has_header(SoupServerMessage* msg, const char* name)
{
    return soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name) != nullptr;
}

// 302 to /index.html, the Location as written (libsoup's own redirect makes it absolute).
void redirect_to_page(SoupServerMessage* msg)
{
    // A relative Location keeps the redirect on whatever host name the client used.
    soup_server_message_set_status(msg, SOUP_STATUS_FOUND, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", "/index.html");
}

// Head-deadline callback: shuts both directions so libsoup sees the connection end. The socket
// reference is released by the source's destroy notify.
gboolean drop_connection(gpointer socket)
{
    g_socket_shutdown(G_SOCKET(socket), TRUE, TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

// Destroy notify for HEAD_DEADLINE_KEY: stops the timer even if it is still pending, then drops
// the reference request_started kept.
void destroy_source(gpointer source)
{
    g_source_destroy(static_cast<GSource*>(source));
    g_source_unref(static_cast<GSource*>(source));
}

} // namespace

// A call over POST: its answer streams into the message's response.
struct PostCall {
    // Holds its own reference so msg stays valid for as long as deliveries may reach it, even
    // after libsoup finished the message.
    explicit PostCall(SoupServerMessage* message) : msg(static_cast<SoupServerMessage*>(g_object_ref(message))) {}
    ~PostCall() { g_object_unref(msg); }
    PostCall(const PostCall&) = delete;
    PostCall& operator=(const PostCall&) = delete;

    SoupServerMessage* msg;
    // Set by serve_post_call right after construction; its close() makes later events of the call
    // be dropped.
    std::shared_ptr<CallState> call;
    // True once the first event has fixed the response's shape (raw bytes or chunked NDJSON).
    bool started = false;
    // Set by post_call_finished; deliver_post drops events after it.
    bool finished = false;
};

// The page's socket and its calls in flight by id.
struct SocketSession {
    // Holds a reference on the connection for the life of the session.
    explicit SocketSession(SoupWebsocketConnection* socket)
        : connection(static_cast<SoupWebsocketConnection*>(g_object_ref(socket))) {}
    ~SocketSession() { g_object_unref(connection); }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    SoupWebsocketConnection* connection;
    // In-flight calls keyed by the page's ids; an id leaves the map when its answer is sent, so
    // the page may reuse it afterwards.
    std::map<std::int64_t, std::shared_ptr<CallState>> calls;
    // Set once by socket_closed; incoming messages and deliveries after it are ignored.
    bool closed = false;
};

struct LoopbackHost::Impl {
    AppHandle app;
    CallRouter router;
    // Session secret: accepted as the /launch query value, the session cookie or the token header.
    std::string token;
    // Zero until bind reads the port the kernel chose.
    int port = 0;
    std::string policy;
    // Owned; released in ~Impl.
    GSocket* listener = nullptr;
    // Shared with the wake functions of calls, which may outlive the host.
    std::shared_ptr<GMainContext> context{g_main_context_new(), g_main_context_unref};
    // Made in bind on context; run blocks in it until stop queues a quit.
    GMainLoop* loop = nullptr;
    // Joinable from serve until stop joins it.
    std::thread thread;

    // Host thread only.
    SoupServer* server = nullptr;
    // Keeps each PostCall alive until its message finishes; callbacks hold only weak pointers.
    std::set<std::shared_ptr<PostCall>> posts;
    std::set<std::shared_ptr<SocketSession>> sockets;
    // Set by close_everything; calls arriving afterwards are answered "the application is
    // stopping".
    bool stopping = false;

    Impl(AppHandle app_handle, CallRouter call_router) : app(std::move(app_handle)), router(std::move(call_router)) {}
    ~Impl()
    {
        if (listener)
            g_object_unref(listener);
        if (loop)
            g_main_loop_unref(loop);
    }

    // Runs fn on the host thread, later, whatever thread calls.
    static void post(const std::shared_ptr<GMainContext>& context, std::function<void()> fn)
    {
        // An idle source runs fn once, at the context's next iteration.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        // Attaching from another thread is allowed by GLib and wakes the context.
        g_source_attach(source, context.get());
        g_source_unref(source);
    }

    std::shared_ptr<CallState> open_call(std::string command, std::variant<Json, RawPayload> arguments,
                                         std::function<void(CallState::Event)> deliver);
    void route_call(const Invoke& invoke);

    void run(std::promise<void>& ready);
    void check_request(SoupServerMessage* msg, const char* path, GHashTable* query);
    void serve_asset(SoupServerMessage* msg, const char* path);
    void serve_post_call(SoupServerMessage* msg, std::string command);
    void deliver_post(const std::shared_ptr<PostCall>& post_call, CallState::Event event);
    void open_socket(SoupWebsocketConnection* connection);
    void receive_socket_call(const std::shared_ptr<SocketSession>& session, GBytes* message);
    void close_everything();

    static void request_started(SoupServer*, SoupServerMessage* msg, gpointer data);
    static void post_call_finished(SoupServerMessage*, gpointer data);
    static void socket_message_received(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data);
    static void socket_closed(SoupWebsocketConnection*, gpointer data);
};

namespace {

using PostLink = std::pair<LoopbackHost::Impl*, std::weak_ptr<PostCall>>;
using SocketLink = std::pair<LoopbackHost::Impl*, std::weak_ptr<SocketSession>>;

template <class Link>
void release_link(gpointer data, GClosure*)
{
    delete static_cast<Link*>(data);
}

} // namespace

// Runs when each request starts reading on a connection, including the next request on a
// kept-alive one, so each head gets its own deadline.
void LoopbackHost::Impl::request_started(SoupServer*, SoupServerMessage* msg, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket)
        return;
    // Small answers leave at once, not after the peer's delayed ACK.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    // Disarmed by check_request once the head is in; until then the connection may cost nothing.
    GSource* deadline = g_timeout_source_new_seconds(HEAD_DEADLINE_SECONDS);
    // The timer holds its own reference on the socket.
    g_source_set_callback(deadline, drop_connection, g_object_ref(socket), g_object_unref);
    g_source_attach(deadline, self->context.get());
    // The message owns the source from here; clearing the key or freeing the message destroys it.
    g_object_set_data_full(G_OBJECT(msg), HEAD_DEADLINE_KEY, deadline, destroy_source);
}

void LoopbackHost::Impl::post_call_finished(SoupServerMessage*, gpointer data)
{
    // The link's weak pointer means a PostCall already erased from posts makes this a no-op.
    auto& [self, weak] = *static_cast<PostLink*>(data);
    auto post_call = weak.lock();
    // The finished flag makes a second emission harmless.
    if (!post_call || post_call->finished)
        return;
    post_call->finished = true;
    // Closing the CallState makes any later answer or channel message of the call be dropped.
    post_call->call->close();
    // Released after libsoup is done with the message.
    post(self->context, [self = self, post_call] { self->posts.erase(post_call); });
}

void LoopbackHost::Impl::socket_message_received(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data)
{
    auto& [self, weak] = *static_cast<SocketLink*>(data);
    auto session = weak.lock();
    if (!session || session->closed)
        return;
    // Binary frames close the socket with the unsupported-data code instead of being answered,
    // since no id can be read from them.
    if (type != SOUP_WEBSOCKET_DATA_TEXT)
        return soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA,
                                               "calls are text messages");
    self->receive_socket_call(session, message);
}

void LoopbackHost::Impl::socket_closed(SoupWebsocketConnection*, gpointer data)
{
    auto& [self, weak] = *static_cast<SocketLink*>(data);
    auto session = weak.lock();
    if (!session || session->closed)
        return;
    // After this, deliveries to the session and its messages are ignored; its calls are closed
    // next.
    session->closed = true;
    for (auto& [id, call] : session->calls)
        call->close();
    session->calls.clear();
    // Deferred for the same reason as in post_call_finished.
    post(self->context, [self = self, session] { self->sockets.erase(session); });
}

std::shared_ptr<CallState> LoopbackHost::Impl::open_call(std::string command, std::variant<Json, RawPayload> arguments,
                                                         std::function<void(CallState::Event)> deliver)
{
    // The wake function runs on whichever thread answers; it only queues the collection here.
    auto self = std::make_shared<std::weak_ptr<CallState>>();
    // The context is captured by shared_ptr, so a wake after the host is gone still posts to a
    // live context.
    auto call = std::make_shared<CallState>([context = context, self, deliver] {
        post(context, [self, deliver] {
            if (auto call = self->lock())
                for (auto& event : call->take())
                    deliver(std::move(event));
        });
    });
    *self = call;
    Invoke invoke(std::move(command), std::move(arguments), app, call);
    // Routing happens on the app's main loop, never on the host thread, so a slow handler does not
    // hold up serving.
    app.main_loop().dispatch([this, invoke] { route_call(invoke); });
    // Returned before any event can be delivered, since deliveries go through post on the host
    // thread that is running this.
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

// Early handler of every path: runs once the request head is in, before any body is read.
void LoopbackHost::Impl::check_request(SoupServerMessage* msg, const char* path, GHashTable* query)
{
    // Clearing the key destroys the deadline source, so a connection that sent its head in time is
    // not dropped.
    g_object_set_data(G_OBJECT(msg), HEAD_DEADLINE_KEY, nullptr);
    // A page reached under another name (DNS rebinding) must not get in, token or not. Repeated
    // Host headers come joined by a comma and match no own host.
    if (!loopback::is_own_host(header(msg, "Host"), port))
        return refuse(msg, context.get(), SOUP_STATUS_FORBIDDEN, "forbidden host");
    std::string_view target(path);
    if (target == "/launch") {
        // The query table is null when the URL has no query string, which counts as a missing
        // token.
        const char* given = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
        if (!given || !loopback::same_token(given, token))
            return refuse(msg, context.get(), SOUP_STATUS_UNAUTHORIZED, "unauthorized");
        auto* headers = soup_server_message_get_response_headers(msg);
        // The cookie lets the page's later requests through without the token in their URLs.
        soup_message_headers_append(headers, "Set-Cookie", loopback::session_cookie(token, port).c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The page then loads from /index.html, whose URL carries no token.
        return redirect_to_page(msg);
    }
    auto cookie_header = header(msg, "Cookie");
    // Either the cookie or the token header is enough; the header serves clients that hold no
    // cookie.
    bool authorized = loopback::same_token(loopback::cookie_value(cookie_header, loopback::session_cookie_name(port)), token)
        || loopback::same_token(header(msg, std::string(loopback::TOKEN_HEADER).c_str()), token);
    if (!authorized)
        return refuse(msg, context.get(), SOUP_STATUS_UNAUTHORIZED, "unauthorized");
    bool is_call = target == "/ipc" || target.starts_with("/ipc/");
    if (is_call && has_header(msg, "Origin") && header(msg, "Origin") != "http://" + header(msg, "Host"))
        return refuse(msg, context.get(), SOUP_STATUS_FORBIDDEN, "forbidden origin");
    auto* request_headers = soup_server_message_get_request_headers(msg);
    // NONE means no body; chunked and other encodings of unknown length get 411 below.
    switch (soup_message_headers_get_encoding(request_headers)) {
    case SOUP_ENCODING_NONE:
        break;
    case SOUP_ENCODING_CONTENT_LENGTH:
        if (soup_message_headers_get_content_length(request_headers) < 0)
            return refuse(msg, context.get(), SOUP_STATUS_BAD_REQUEST, "bad Content-Length");
        // The cap is 256 << 20 = 268,435,456 bytes; a Content-Length of 300,000,000 gets 413, and
        // 268,435,456 passes.
        if (soup_message_headers_get_content_length(request_headers) > MAX_BODY_BYTES)
            return refuse(msg, context.get(), SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large");
        break;
    default:
        // A body of unknown length could grow past the cap before anything could refuse it.
        return refuse(msg, context.get(), SOUP_STATUS_LENGTH_REQUIRED, "a request body needs a Content-Length");
    }
}

void LoopbackHost::Impl::serve_asset(SoupServerMessage* msg, const char* path)
{
    auto method = std::string_view(soup_server_message_get_method(msg));
    // Other methods get 404, not 405.
    if (method != "GET" && method != "HEAD")
        return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    if (std::string_view(path) == "/")
        return redirect_to_page(msg);
    const EmbeddedAsset* asset = app.context().assets.find(path);
    if (!asset)
        return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    auto* headers = soup_server_message_get_response_headers(msg);
    // The same path answers with a brotli or a plain body depending on Accept-Encoding.
    soup_message_headers_append(headers, "Vary", "Accept-Encoding");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    auto content_type = std::string(content_type_for(asset->path));
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    if (loopback::accepts_brotli(header(msg, "Accept-Encoding"))) {
        soup_message_headers_append(headers, "Content-Encoding", "br");
        // STATIC: the asset's compressed bytes are not copied and must outlive the response.
        soup_server_message_set_response(msg, content_type.c_str(), SOUP_MEMORY_STATIC, asset->brotli.data(),
                                         asset->brotli.size());
        return;
    }
    // On a decompression failure the client gets a 500 whose text is the error message.
    auto bytes = decompress(*asset);
    if (!bytes) {
        log::error(LOG_TARGET, "{}", bytes.error());
        return set_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, bytes.error());
    }
    soup_server_message_set_response(msg, content_type.c_str(), SOUP_MEMORY_COPY, bytes->data(), bytes->size());
}

void LoopbackHost::Impl::serve_post_call(SoupServerMessage* msg, std::string command)
{
    if (stopping)
        return set_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the application is stopping");
    // The whole body is read into memory; check_request already capped its length.
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // An empty body may have no data pointer, so an empty string stands in.
    std::string text(data ? data : "", size);
    g_bytes_unref(body);

    auto post_call = std::make_shared<PostCall>(msg);
    posts.insert(post_call);
    // The status is set now: a call that has none yet would be taken for a socket upgrade.
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    // The response is held back until deliver_post unpauses it with the first event.
    soup_server_message_pause(msg);
    std::weak_ptr<PostCall> weak = post_call;
    // The PostLink is freed together with the signal handler.
    g_signal_connect_data(msg, "finished", G_CALLBACK(post_call_finished), new PostLink(this, weak), release_link<PostLink>,
                          GConnectFlags(0));
    // Events reach this on the host thread; once the PostCall is gone they are dropped.
    post_call->call = open_call(std::move(command), parse_arguments(std::move(text)), [this, weak](CallState::Event event) {
        if (auto post_call = weak.lock())
            deliver_post(post_call, std::move(event));
    });
}

void LoopbackHost::Impl::deliver_post(const std::shared_ptr<PostCall>& post_call, CallState::Event event)
{
    if (post_call->finished)
        return;
    SoupServerMessage* msg = post_call->msg;
    bool is_answer = std::holds_alternative<CallState::Answer>(event);
    // The first event decides the response's shape: a Bytes answer gives one whole octet-stream
    // body, and anything else gives chunked NDJSON with one line per event.
    if (!post_call->started) {
        post_call->started = true;
        auto* headers = soup_server_message_get_response_headers(msg);
        if (auto* answer = std::get_if<CallState::Answer>(&event); answer && std::holds_alternative<CallState::Bytes>(*answer)) {
            const auto& bytes = std::get<CallState::Bytes>(*answer).bytes;
            soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, bytes.data(), bytes.size());
            soup_server_message_unpause(msg);
            return;
        }
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        soup_message_headers_set_content_type(headers, "application/x-ndjson", nullptr);
    }
    auto line = event_line(event);
    auto* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, line.data(), line.size());
    // Completing the body ends the chunked stream after the final line; libsoup then finishes the
    // message, which sets finished.
    if (is_answer)
        soup_message_body_complete(body);
    // Each unpause lets libsoup write the newly appended chunk right away.
    soup_server_message_unpause(msg);
}

void LoopbackHost::Impl::open_socket(SoupWebsocketConnection* connection)
{
    auto session = std::make_shared<SocketSession>(connection);
    // Messages larger than this are refused by libsoup rather than buffered.
    soup_websocket_connection_set_max_incoming_payload_size(connection, MAX_SOCKET_MESSAGE_BYTES);
    sockets.insert(session);
    // Each of the two handlers gets its own link, freed with it; both are weak, so erasing the
    // session from sockets ends it.
    g_signal_connect_data(connection, "message", G_CALLBACK(socket_message_received), new SocketLink(this, session),
                          release_link<SocketLink>, GConnectFlags(0));
    g_signal_connect_data(connection, "closed", G_CALLBACK(socket_closed), new SocketLink(this, session),
                          release_link<SocketLink>, GConnectFlags(0));
}

void LoopbackHost::Impl::receive_socket_call(const std::shared_ptr<SocketSession>& session, GBytes* message)
{
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    std::string_view text = data ? std::string_view(data, size) : std::string_view();
    // Parses without exceptions; invalid JSON is not an object and so closes the socket below.
    Json parsed = Json::parse(text, nullptr, false);
    const Json* id = parsed.is_object() && parsed.contains("id") ? &parsed["id"] : nullptr;
    // Without a usable id no error can be addressed, so the socket is closed. The id must fit
    // int64: -1 passes, and 18446744073709551615 is unsigned, above INT64_MAX, and closes.
    if (!id || !id->is_number_integer() || (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
        return soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR,
                                               "a call is {\"id\":<integer>,\"cmd\":<name>,\"args\":{...}}");
    auto call_id = id->get<std::int64_t>();
    // These errors answer at once, with no CallState.
    auto answer_now = [&](std::string text) {
        soup_websocket_connection_send_text(session->connection,
                                            socket_message(call_id, CallState::Answer{CallState::Error{std::move(text)}}).c_str());
    };
    if (stopping)
        return answer_now("the application is stopping");
    if (!parsed.contains("cmd") || !parsed["cmd"].is_string())
        return answer_now("the call has no command name (\"cmd\")");
    // A repeated id that is still in flight gets an error, and the first call keeps running.
    if (session->calls.contains(call_id))
        return answer_now(fmt::format("call id {} is already in flight", call_id));
    // A missing args field means an empty object.
    std::variant<Json, RawPayload> arguments = Json::object();
    if (parsed.contains("args")) {
        if (parsed["args"].is_object())
            arguments = std::move(parsed["args"]);
        else
            arguments = RawPayload{std::string(text), "the call's args are JSON but not an object"};
    }
    std::weak_ptr<SocketSession> weak = session;
    session->calls[call_id] = open_call(parsed["cmd"].get<std::string>(), std::move(arguments), [weak, call_id](CallState::Event event) {
        auto session = weak.lock();
        if (!session || session->closed)
            return;
        // Erased before sending, so the page may reuse the id as soon as it reads the answer.
        if (std::holds_alternative<CallState::Answer>(event))
            session->calls.erase(call_id);
        soup_websocket_connection_send_text(session->connection, socket_message(call_id, event).c_str());
    });
}

void LoopbackHost::Impl::close_everything()
{
    stopping = true;
    for (const auto& post_call : posts) {
        post_call->call->close();
        if (!post_call->finished)
            g_socket_shutdown(soup_server_message_get_socket(post_call->msg), TRUE, TRUE, nullptr);
    }
    for (const auto& session : sockets) {
        for (auto& [id, call] : session->calls)
            call->close();
        session->calls.clear();
        if (!session->closed)
            soup_websocket_connection_close(session->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the reader stops");
    }
}

void LoopbackHost::Impl::run(std::promise<void>& ready)
{
    // Pushed as thread-default so libsoup attaches its sources to this context.
    g_main_context_push_thread_default(context.get());
    server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    // Socket frames are sent and received without compression.
    soup_server_remove_websocket_extension(server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    g_signal_connect(server, "request-started", G_CALLBACK(request_started), this);
    auto early = +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        static_cast<Impl*>(data)->check_request(msg, path, query);
    };
    // The early handler is registered both for all paths and for /ipc, since libsoup picks the
    // most specific handler per path.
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
            // A socket upgrade on /ipc is left for the websocket handler.
            if (target == "/ipc" && has_header(msg, "Upgrade"))
                return; // the socket handler takes it
            // Requiring length over 5 excludes "/ipc/" with no name; "/ipc/open" gives command
            // "open".
            if (std::string_view(soup_server_message_get_method(msg)) == "POST" && target.starts_with("/ipc/") && target.size() > 5)
                return self->serve_post_call(msg, std::string(target.substr(5)));
            // Any other /ipc path falls through to asset serving.
            self->serve_asset(msg, path);
        },
        this, nullptr);
    soup_server_add_websocket_handler(
        server, "/ipc", nullptr, nullptr,
        +[](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection, gpointer data) {
            static_cast<Impl*>(data)->open_socket(connection);
        },
        this, nullptr);
    GError* error = nullptr;
    // A listen failure is logged, and the thread still signals ready and runs its loop.
    if (!soup_server_listen_socket(server, listener, SoupServerListenOptions(0), &error)) {
        log::error(LOG_TARGET, "cannot serve on 127.0.0.1:{}: {}", port, error->message);
        g_error_free(error);
    }
    // Unblocks serve.
    ready.set_value();
    g_main_loop_run(loop);
    // Reached after stop's quit: calls and connections are closed while the server still exists.
    close_everything();
    soup_server_disconnect(server);
    // Lets the closes above run their handlers before the server goes.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    // Drops the remaining PostCall and SocketSession references once their deferred erasures have
    // run.
    posts.clear();
    sockets.clear();
    g_object_unref(server);
    server = nullptr;
    g_main_context_pop_thread_default(context.get());
}

LoopbackHost::LoopbackHost(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::unique_ptr<LoopbackHost>> LoopbackHost::bind(AppHandle app, CallRouter router)
{
    auto impl = std::make_unique<Impl>(std::move(app), std::move(router));
    // A failure to make the token returns its error from bind.
    impl->token = TRY(loopback::new_session_token());
    GError* error = nullptr;
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (socket) {
        impl->listener = socket;
        g_socket_set_listen_backlog(socket, LISTEN_BACKLOG);
        // Accepted connections inherit it on Linux; each request sets it again in any case.
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Port 0 lets the kernel choose a free port.
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        g_object_unref(loopback);
        // Listening is tried only when bind succeeded, so error holds the first failure.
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
    // Port stays 0 on any failure above, which is what marks the failure.
    if (impl->port <= 0) {
        std::string reason = error ? error->message : "no port";
        if (error)
            g_error_free(error);
        return Err{"cannot listen on 127.0.0.1: " + reason};
    }
    impl->policy = page_policy(impl->port);
    // The loop exists from here but runs only after serve.
    impl->loop = g_main_loop_new(impl->context.get(), FALSE);
    return std::unique_ptr<LoopbackHost>(new LoopbackHost(std::move(impl)));
}

int LoopbackHost::port() const { return m_impl->port; }

std::string LoopbackHost::launch_url() const
{
    // The token travels in the query; check_request compares it for /launch and sets the cookie.
    return fmt::format("http://127.0.0.1:{}/launch?token={}", m_impl->port, m_impl->token);
}

void LoopbackHost::serve()
{
    std::promise<void> ready;
    auto started = ready.get_future();
    // Capturing ready by reference holds because serve waits below until run has set it.
    m_impl->thread = std::thread([impl = m_impl.get(), &ready] { impl->run(ready); });
    // Returns once run has tried to listen.
    started.wait();
}

void LoopbackHost::stop()
{
    if (!m_impl->thread.joinable())
        return;
    // Queued, so that it also ends a loop that has not started running yet.
    Impl::post(m_impl->context, [loop = m_impl->loop] { g_main_loop_quit(loop); });
    // After the join the thread is not joinable, so the destructor's later stop returns at once.
    m_impl->thread.join();
}

} // namespace platform

// POST /ipc/<name>: the body is the call's argument object; the answer streams into the response
// as NDJSON lines (or, for a bytes answer, is the bytes). A call lives from its body's arrival to
// the message's end: when the client goes away first, the call is closed and its later events
// are dropped. The body is read into one buffer of its announced length (not into libsoup's
// chunks, which would stay until the message ends), parsed from there and let go at once; a body
// that stalls ends its connection.
#include "platform/ipc/wire.h"
#include "platform/loopback_host/host.h"

namespace platform {

// A call over POST: its answer streams into the message's response.
struct PostCall {
    explicit PostCall(SoupServerMessage* message) : msg(static_cast<SoupServerMessage*>(g_object_ref(message))) {}
    ~PostCall() { g_object_unref(msg); }
    PostCall(const PostCall&) = delete;
    PostCall& operator=(const PostCall&) = delete;

    SoupServerMessage* msg;
    std::shared_ptr<CallState> call;
    bool started = false;
    bool finished = false;
};

namespace {

using PostLink = loopback::Link<PostCall>;

constexpr const char* BODY_KEY = "quorel-body";

// A body that makes no progress this long ends its connection, as a stalled head does.
constexpr gint64 BODY_DEADLINE_US = 10 * G_USEC_PER_SEC;

// A call's body as it comes in, until the call takes it.
struct PostBody {
    explicit PostBody(GSocket* connection) : socket(static_cast<GSocket*>(g_object_ref(connection))) {}
    ~PostBody()
    {
        loopback::drop_source(deadline);
        g_object_unref(socket);
    }
    PostBody(const PostBody&) = delete;
    PostBody& operator=(const PostBody&) = delete;

    std::string bytes;
    GSocket* socket;
    gint64 progress_at = g_get_monotonic_time();
    // Fires at the deadline after the last progress it knew of, and looks again.
    GSource* deadline = nullptr;
};

GSourceFuncs deadline_funcs = {
    nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); }, nullptr, nullptr, nullptr,
};

// Ends the connection of a body that made no progress for the deadline; otherwise waits for the
// deadline after its last progress. Progress only notes the time, so a chunk costs no more.
gboolean body_deadline(gpointer data)
{
    auto* body = static_cast<PostBody*>(data);
    if (g_get_monotonic_time() - body->progress_at < BODY_DEADLINE_US) {
        g_source_set_ready_time(body->deadline, body->progress_at + BODY_DEADLINE_US);
        return G_SOURCE_CONTINUE;
    }
    g_socket_shutdown(body->socket, TRUE, TRUE, nullptr);
    g_source_unref(body->deadline);
    body->deadline = nullptr;
    return G_SOURCE_REMOVE;
}

void deliver(const std::shared_ptr<PostCall>& post_call, CallState::Event event)
{
    if (post_call->finished)
        return;
    SoupServerMessage* msg = post_call->msg;
    bool is_answer = std::holds_alternative<CallState::Answer>(event);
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
    auto line = wire::post_line(event);
    auto* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, line.data(), line.size());
    if (is_answer)
        soup_message_body_complete(body);
    soup_server_message_unpause(msg);
}

void finished(SoupServerMessage*, gpointer data)
{
    auto& [self, weak] = *static_cast<PostLink*>(data);
    auto post_call = weak.lock();
    if (!post_call || post_call->finished)
        return;
    post_call->finished = true;
    post_call->call->close();
    // Released after libsoup is done with the message.
    LoopbackHost::Impl::post(self->context, [self = self, post_call] { self->posts.erase(post_call); });
}

} // namespace

void LoopbackHost::Impl::collect_post_body(SoupServerMessage* msg, goffset length)
{
    auto* body = new PostBody(soup_server_message_get_socket(msg));
    body->bytes.reserve(static_cast<std::size_t>(length));
    g_object_set_data_full(G_OBJECT(msg), BODY_KEY, body, [](gpointer data) { delete static_cast<PostBody*>(data); });
    body->deadline = g_source_new(&deadline_funcs, sizeof(GSource));
    g_source_set_ready_time(body->deadline, body->progress_at + BODY_DEADLINE_US);
    g_source_set_callback(body->deadline, body_deadline, body, nullptr);
    g_source_attach(body->deadline, context.get());
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* msg, GBytes* chunk, gpointer) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
        auto* body = static_cast<PostBody*>(g_object_get_data(G_OBJECT(msg), BODY_KEY));
        body->bytes.append(data, size);
        body->progress_at = g_get_monotonic_time();
    }), nullptr);
}

void LoopbackHost::Impl::serve_post_call(SoupServerMessage* msg, std::string command)
{
    std::unique_ptr<PostBody> body(static_cast<PostBody*>(g_object_steal_data(G_OBJECT(msg), BODY_KEY)));
    if (stopping)
        return loopback::set_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the application is stopping");
    std::size_t wire_bytes = body ? body->bytes.size() : 0;
    // A body kept as a raw payload is moved there, never copied.
    auto arguments = wire::post_arguments(body ? std::move(body->bytes) : std::string());
    body.reset();

    auto post_call = std::make_shared<PostCall>(msg);
    posts.insert(post_call);
    // The status is set now: deliver() sets only the response's headers and body, and libsoup
    // answers 500 for a message whose status is still 0 when it writes the headers.
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_pause(msg);
    std::weak_ptr<PostCall> weak = post_call;
    g_signal_connect_data(msg, "finished", G_CALLBACK(finished), new PostLink(this, weak), loopback::release_link<PostCall>,
                          GConnectFlags(0));
    post_call->call = open_call(std::move(command), std::move(arguments), wire_bytes, [weak](CallState::Event event) {
        if (auto post_call = weak.lock())
            deliver(post_call, std::move(event));
    });
}

void LoopbackHost::Impl::close_posts()
{
    for (const auto& post_call : posts) {
        post_call->call->close();
        if (!post_call->finished)
            g_socket_shutdown(soup_server_message_get_socket(post_call->msg), TRUE, TRUE, nullptr);
    }
}

} // namespace platform

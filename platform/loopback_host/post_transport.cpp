// POST /ipc/<name>: the body is the call's argument object; the answer streams into the response
// as NDJSON lines (or, for a bytes answer, is the bytes). A call lives from its body's arrival to
// the message's end: when the client goes away first, the call is closed and its later events
// are dropped.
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

void LoopbackHost::Impl::serve_post_call(SoupServerMessage* msg, std::string command)
{
    if (stopping)
        return loopback::set_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the application is stopping");
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    auto arguments = wire::post_arguments(data ? std::string_view(data, size) : std::string_view());
    g_bytes_unref(body);

    auto post_call = std::make_shared<PostCall>(msg);
    posts.insert(post_call);
    // The status is set now: a call that has none yet would be taken for a socket upgrade.
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_pause(msg);
    std::weak_ptr<PostCall> weak = post_call;
    g_signal_connect_data(msg, "finished", G_CALLBACK(finished), new PostLink(this, weak), loopback::release_link<PostCall>,
                          GConnectFlags(0));
    post_call->call = open_call(std::move(command), std::move(arguments), [weak](CallState::Event event) {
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

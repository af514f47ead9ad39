#include "platform/loopback_host/access.h"

#include "platform/loopback_host/host.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace platform {

namespace loopback {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;

// A refused connection stays open this long after its answer, unread, so that the client reads
// the answer before the close resets the connection.
constexpr guint REFUSED_LINGER_SECONDS = 1;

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
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket)
        return set_text(msg, status, text);
    g_object_ref(socket);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    auto answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                              status, soup_status_get_phrase(status), text.size(), text);
    // A fresh connection's send buffer takes a few hundred bytes at once; nothing else is owed.
    g_socket_send(socket, answer.data(), answer.size(), nullptr, nullptr);
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    g_object_unref(socket);
    GSource* linger = g_timeout_source_new_seconds(REFUSED_LINGER_SECONDS);
    g_source_set_callback(linger, close_refused, stream, g_object_unref);
    g_source_attach(linger, context);
    g_source_unref(linger);
}

} // namespace

Result<std::string> new_session_token()
{
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return Err{std::string("the system's random generator failed")};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += HEX[byte >> 4];
        token += HEX[byte & 15];
    }
    return token;
}

std::string app_page_with_session(std::string_view token) { return "/index.html#session=" + std::string(token); }

bool protocols_carry(std::string_view protocols_header, std::string_view token)
{
    while (!protocols_header.empty())
        if (same_token(take_item(protocols_header, ','), token))
            return true;
    return false;
}

bool same_token(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_own_host(std::string_view host, int port)
{
    auto suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

} // namespace loopback

// Early handler of every path: runs once the request head is in, before any body is read. The app
// page and its assets hold nothing secret and are served to anyone on loopback who names the host
// right; every command call needs the session. Only POST /ipc/<name> has a body: one that passes
// has it collected from here on (collect_post_body), and any other is refused unread.
void LoopbackHost::Impl::check_request(SoupServerMessage* msg, const char* path, GHashTable* query)
{
    using namespace loopback;
    disarm_head_deadline(msg);
    // A page reached under another name (DNS rebinding) must not get in, token or not. Repeated
    // Host headers come joined by a comma and match no own host.
    if (!is_own_host(header(msg, "Host"), port))
        return refuse(msg, context.get(), SOUP_STATUS_FORBIDDEN, "forbidden host");
    std::string_view target(path);
    if (target == "/launch") {
        const char* given = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
        if (!given || !same_token(given, token))
            return refuse(msg, context.get(), SOUP_STATUS_UNAUTHORIZED, "unauthorized");
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
        return redirect(msg, app_page_with_session(token));
    }
    auto* request_headers = soup_server_message_get_request_headers(msg);
    auto encoding = soup_message_headers_get_encoding(request_headers);
    // 0 for any encoding but a Content-Length.
    goffset length = soup_message_headers_get_content_length(request_headers);
    bool has_body = encoding != SOUP_ENCODING_NONE && !(encoding == SOUP_ENCODING_CONTENT_LENGTH && length == 0);
    bool is_call = target == "/ipc" || target.starts_with("/ipc/");
    if (!is_call) {
        // Only a call has a body worth reading.
        if (has_body)
            return refuse(msg, context.get(), SOUP_STATUS_UNAUTHORIZED, "unauthorized");
        return;
    }
    bool authorized = same_token(header(msg, std::string(TOKEN_HEADER).c_str()), token)
        || (target == "/ipc" && protocols_carry(header(msg, "Sec-WebSocket-Protocol"), token));
    if (!authorized)
        return refuse(msg, context.get(), SOUP_STATUS_UNAUTHORIZED, "unauthorized");
    if (has_header(msg, "Origin") && header(msg, "Origin") != "http://" + header(msg, "Host"))
        return refuse(msg, context.get(), SOUP_STATUS_FORBIDDEN, "forbidden origin");
    if (has_body && !is_post_call(msg, target))
        return refuse(msg, context.get(), SOUP_STATUS_BAD_REQUEST, "a request body is read only on POST /ipc/<name>");
    switch (encoding) {
    case SOUP_ENCODING_NONE:
        break;
    case SOUP_ENCODING_CONTENT_LENGTH:
        if (length < 0)
            return refuse(msg, context.get(), SOUP_STATUS_BAD_REQUEST, "bad Content-Length");
        if (length > MAX_BODY_BYTES)
            return refuse(msg, context.get(), SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large");
        break;
    default:
        // A body of unknown length could grow past the cap before anything could refuse it.
        return refuse(msg, context.get(), SOUP_STATUS_LENGTH_REQUIRED, "a request body needs a Content-Length");
    }
    if (has_body)
        collect_post_body(msg, length);
}

} // namespace platform

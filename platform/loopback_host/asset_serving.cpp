/*
 * Serves the embedded assets over GET and HEAD, each answer carrying the page's
 * Content-Security-Policy and Vary: Accept-Encoding. Each asset is held brotli-compressed: a
 * client whose Accept-Encoding takes br gets those bytes as they are, any other gets them
 * decompressed and copied into the answer. accepts_brotli walks the header item by item with
 * take_item.
 */
#include "platform/loopback_host/asset_serving.h"

#include "platform/assets/assets.h"
#include "platform/log/log.h"
#include "platform/loopback_host/host.h"

#include <fmt/format.h>

#include <cctype>

namespace platform {

namespace loopback {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform";

// Folds case byte by byte with tolower; texts of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// Everything from the page's own origin only, plus what pdf.js makes itself (blob:/data: images,
// fonts and workers) and the page's command socket.
std::string page_policy(int port)
{
    return fmt::format("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
                       "font-src 'self' blob: data:; worker-src 'self' blob:; "
                       "connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0}; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                       port);
}

bool accepts_brotli(std::string_view accept_encoding)
{
    while (!accept_encoding.empty()) {
        // "br", "br;q=0.5": the coding, then what follows its first ';' whole (an item holds no
        // comma, so taking a ','-item of it takes it all).
        auto item = take_item(accept_encoding, ',');
        // Codings other than br are skipped; the first br item decides the answer.
        if (!equals_ignoring_case(take_item(item, ';'), "br"))
            continue;
        auto parameter = take_item(item, ',');
        // A br with no parameter, or with some other parameter first, is accepted.
        if (!parameter.starts_with("q=") && !parameter.starts_with("Q="))
            return true;
        // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
        auto weight = parameter.substr(2);
        // The weight refuses only when it holds nothing but zeros and dots, or nothing at all:
        // "0.5" has a 5 and accepts, "0.00" and "q=" refuse.
        return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    // No br item at all, an empty header included: plain bytes.
    return false;
}

} // namespace loopback

void LoopbackHost::Impl::serve_asset(SoupServerMessage* msg, const char* path)
{
    using namespace loopback;
    auto method = std::string_view(soup_server_message_get_method(msg));
    // Any other method gets 404, not 405.
    if (method != "GET" && method != "HEAD")
        return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    if (std::string_view(path) == "/")
        return redirect(msg, "/index.html");
    const EmbeddedAsset* asset = app.context().assets.find(path);
    if (!asset)
        return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(headers, "Vary", "Accept-Encoding");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    auto content_type = std::string(content_type_for(asset->path));
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    if (accepts_brotli(header(msg, "Accept-Encoding"))) {
        soup_message_headers_append(headers, "Content-Encoding", "br");
        // SOUP_MEMORY_STATIC hands libsoup the embedded bytes without a copy.
        soup_server_message_set_response(msg, content_type.c_str(), SOUP_MEMORY_STATIC, asset->brotli.data(),
                                         asset->brotli.size());
        return;
    }
    auto bytes = decompress(*asset);
    if (!bytes) {
        log::error(LOG_TARGET, "{}", bytes.error());
        return set_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, bytes.error());
    }
    // SOUP_MEMORY_COPY, since bytes is a local result freed when this returns.
    soup_server_message_set_response(msg, content_type.c_str(), SOUP_MEMORY_COPY, bytes->data(), bytes->size());
}

} // namespace platform

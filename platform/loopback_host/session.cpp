/*
 * Makes and checks the loopback host's session credentials and reads the request headers that bear
 * on them. A session token is random hex, set as an HttpOnly, SameSite=Strict cookie whose name
 * carries the port. It is later found again in a Cookie header and compared with the expected
 * token in constant time. The Host header must name this port exactly, and Accept-Encoding is
 * parsed to decide whether brotli may be sent.
 */
#include "platform/loopback_host/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <string>

namespace platform::loopback {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Compares byte by byte after std::tolower, so only single-byte letters fold; the length check
// first makes "br" never match "brx".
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

// Draws 32 bytes and writes each as two lowercase hex digits, high nibble first, so the token is
// always 64 characters; byte 0xA3 gives "a3". A failed draw is reported instead of falling back to
// a weaker source.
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

std::string session_cookie_name(int port) { return "quorel_session_" + std::to_string(port); }

std::string session_cookie(std::string_view token, int port)
{
    return session_cookie_name(port) + "=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/";
}

// Walks "a=1; b = 2" pair by pair, trimming names and values, and returns the first pair whose
// name matches exactly. A missing cookie and an empty value both give an empty view, and pairs
// without '=' are skipped.
std::string_view cookie_value(std::string_view cookie_header, std::string_view name)
{
    while (!cookie_header.empty()) {
        auto end = cookie_header.find(';');
        auto pair = trim(cookie_header.substr(0, end));
        cookie_header = end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
        auto equals = pair.find('=');
        if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name)
            return trim(pair.substr(equals + 1));
    }
    return {};
}

// CRYPTO_memcmp takes the same time wherever the bytes differ; only a length mismatch returns
// early.
bool same_token(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_own_host(std::string_view host, int port)
{
    auto suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// The first item naming br decides. "gzip, br;q=0" gives false, "BR" gives true, "br;level=1"
// gives true because only a q parameter can refuse, and a header without br gives false.
bool accepts_brotli(std::string_view accept_encoding)
{
    while (!accept_encoding.empty()) {
        auto end = accept_encoding.find(',');
        auto item = trim(accept_encoding.substr(0, end));
        accept_encoding = end == std::string_view::npos ? std::string_view() : accept_encoding.substr(end + 1);
        auto semicolon = item.find(';');
        if (!equals_ignoring_case(trim(item.substr(0, semicolon)), "br"))
            continue;
        if (semicolon == std::string_view::npos)
            return true;
        auto parameter = trim(item.substr(semicolon + 1));
        if (!parameter.starts_with("q=") && !parameter.starts_with("Q="))
            return true;
        // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
        auto weight = parameter.substr(2);
        return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

} // namespace platform::loopback

#include "platform/window/link_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::window {

namespace {

constexpr std::array<std::string_view, 4> EXTERNAL_SCHEMES = {"http", "https", "mailto", "tel"};

std::string lowercase_scheme(std::string_view uri)
{
    auto colon = uri.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string scheme;
    for (char c : uri.substr(0, colon))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// The URL is the origin itself or a path, query or fragment below it; "http://127.0.0.1:4711" does
// not cover "http://127.0.0.1:47110/" nor "http://127.0.0.1:4711.example.org/".
bool within_origin(std::string_view uri, std::string_view origin)
{
    if (origin.empty() || !uri.starts_with(origin))
        return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#';
}

} // namespace

std::string origin_of(std::string_view url)
{
    auto separator = url.find("://");
    if (separator == std::string_view::npos)
        return {};
    auto end = url.find_first_of("/?#", separator + 3);
    return std::string(url.substr(0, end));
}

LinkDecision decide_navigation(const Navigation& navigation, std::string_view origin)
{
    std::string scheme = lowercase_scheme(navigation.uri);
    bool external_scheme = std::find(EXTERNAL_SCHEMES.begin(), EXTERNAL_SCHEMES.end(), scheme) != EXTERNAL_SCHEMES.end();
    bool opens_elsewhere = navigation.new_window || navigation.ctrl || navigation.shift;
    if (external_scheme && navigation.mouse_button == 1 && !navigation.meta && !navigation.alt && opens_elsewhere)
        return LinkDecision::OpenExternally;
    if (within_origin(navigation.uri, origin))
        return LinkDecision::Load;
    // Documents the page makes itself: blank frames and its own blobs.
    if (scheme == "about" || (scheme == "blob" && within_origin(navigation.uri.substr(5), origin)))
        return LinkDecision::Load;
    return LinkDecision::Ignore;
}

} // namespace platform::window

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

} // namespace

std::string origin_of(std::string_view url)
{
    auto separator = url.find("://");
    if (separator == std::string_view::npos)
        return {};
    auto end = url.find_first_of("/?#", separator + 3);
    return std::string(url.substr(0, end));
}

LinkDecision decide_navigation(const Navigation& navigation, std::string_view launch_url)
{
    std::string scheme = lowercase_scheme(navigation.uri);
    bool external_scheme = std::find(EXTERNAL_SCHEMES.begin(), EXTERNAL_SCHEMES.end(), scheme) != EXTERNAL_SCHEMES.end();
    bool opens_elsewhere = navigation.new_window || navigation.ctrl || navigation.shift;
    if (external_scheme && navigation.mouse_button == 1 && !navigation.meta && !navigation.alt && opens_elsewhere)
        return LinkDecision::OpenExternally;
    if (navigation.new_window)
        return LinkDecision::Ignore;
    // Compared whole: a link to the page itself, with a query or a fragment, or to another page of
    // the origin would replace the open document and the transcript.
    // The launch redirect hands the page its session in the fragment, which the page then drops.
    const std::string app_page = origin_of(launch_url) + std::string(APP_PAGE_PATH);
    bool is_app_page = navigation.uri == app_page || navigation.uri.starts_with(app_page + std::string(SESSION_FRAGMENT));
    bool starts = navigation.kind == NavigationKind::Other && !navigation.redirect && navigation.uri == launch_url;
    bool redirected_home = navigation.redirect && is_app_page;
    bool reloads = navigation.kind == NavigationKind::Reload && is_app_page;
    return starts || redirected_home || reloads ? LinkDecision::Load : LinkDecision::Ignore;
}

} // namespace platform::window

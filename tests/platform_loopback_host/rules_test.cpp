// The host's pure rules: the session token and cookie, the Host header and brotli in Accept-Encoding.
#include "platform/loopback_host/access.h"
#include "platform/loopback_host/asset_serving.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::loopback;

TEST(Session, TokenIsFreshHexOf32Bytes)
{
    auto a = new_session_token();
    auto b = new_session_token();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(Session, CookieValue)
{
    struct Case {
        const char* header;
        const char* value;
    };
    for (const auto& c : std::vector<Case>{
             {"quorel_session_8080=abc", "abc"},
             {"a=1; quorel_session_8080=abc; b=2", "abc"},
             {"  quorel_session_8080 = abc ", "abc"},
             {"quorel_session_9090=abc", ""},
             {"quorel_session=abc", ""},
             {"xquorel_session_8080=abc", ""},
             {"quorel_session_80800=abc", ""},
             {"quorel_session_8080", ""},
             {"", ""},
         })
        EXPECT_EQ(cookie_value(c.header, session_cookie_name(8080)), c.value) << c.header;
}

TEST(Session, OwnHost)
{
    EXPECT_TRUE(is_own_host("127.0.0.1:8080", 8080));
    EXPECT_TRUE(is_own_host("localhost:8080", 8080));
    for (const char* host : {"127.0.0.1", "127.0.0.1:80", "127.0.0.1:80800", "evil.example:8080", "localhost.evil:8080", "[::1]:8080", ""})
        EXPECT_FALSE(is_own_host(host, 8080)) << host;
}

TEST(Session, AcceptsBrotli)
{
    for (const char* header : {"br", "gzip, deflate, br", "BR", "br;q=0.5", "gzip;q=1.0, br; q=1"})
        EXPECT_TRUE(accepts_brotli(header)) << header;
    for (const char* header : {"", "gzip, deflate", "br;q=0", "br;q=0.000", "brotli", "identity"})
        EXPECT_FALSE(accepts_brotli(header)) << header;
}

} // namespace

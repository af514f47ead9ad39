// The host's pure rules: the session token, the socket's protocols, the Host header and brotli in Accept-Encoding.
#include "platform/loopback_host/access.h"
#include "platform/loopback_host/asset_serving.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::loopback;

// new_session_token returns a result that has to be checked with ok(). It holds 64 lowercase hex
// characters, two per byte of a 32-byte token, and two calls in a row give different tokens.
TEST(Session, TokenIsFreshHexOf32Bytes)
{
    auto a = new_session_token();
    auto b = new_session_token();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

// protocols_carry reads the header as a comma-separated list and trims spaces and tabs around each
// entry.
TEST(Session, ProtocolsCarryTheToken)
{
    struct Case {
        const char* header;
        bool carries;
    };
    // Only an entry exactly equal to the token counts. A longer entry ("abcd"), a shorter one
    // ("ab"), a token split across entries, and an empty header all fail. A trailing comma does no
    // harm.
    for (const auto& c : std::vector<Case>{
             {"abc", true},
             {"chat, abc", true},
             {" abc ,x", true},
             {"\tabc\t", true},
             {"x,abc", true},
             {"abc,", true},
             {"abcd", false},
             {"ab", false},
             {"a, b", false},
             {"", false},
         })
        EXPECT_EQ(protocols_carry(c.header, "abc"), c.carries) << c.header;
}

TEST(Session, OwnHost)
{
    EXPECT_TRUE(is_own_host("127.0.0.1:8080", 8080));
    EXPECT_TRUE(is_own_host("localhost:8080", 8080));
    // These are refused: a missing port, a different or longer port, a lookalike name, and the
    // IPv6 loopback.
    for (const char* host : {"127.0.0.1", "127.0.0.1:80", "127.0.0.1:80800", "evil.example:8080", "localhost.evil:8080", "[::1]:8080", ""})
        EXPECT_FALSE(is_own_host(host, 8080)) << host;
}

TEST(Session, AcceptsBrotli)
{
    // The br token is matched case-insensitively, with tabs trimmed. It may carry any nonzero q
    // value or an empty parameter list.
    for (const char* header : {"br", "gzip, deflate, br", "BR", "br;q=0.5", "gzip;q=1.0, br; q=1", "\tbr\t", "br;", "gzip;q=0, br"})
        EXPECT_TRUE(accepts_brotli(header)) << header;
    // A q of zero, however it is spelled, refuses brotli, as does any token that is not exactly
    // br.
    for (const char* header : {"", "gzip, deflate", "br;q=0", "br;q=0.000", "brotli", "identity", "br ; q=0", "br;q=0.0 ,gzip"})
        EXPECT_FALSE(accepts_brotli(header)) << header;
}

} // namespace

// Runs with a session bus address that names no socket: no Secret Service can be reached, so every
// entry counts as unaddressable: no key can be set, and the key file serves.
#include "src/secrets/secrets.h"

#include "platform/credentials/credentials.h"
#include "tests/secrets/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using secrets::KeySlot;
using secrets_test::key_file;
using secrets_test::read_key_file;
using secrets_test::write_key_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<std::string> get(KeySlot slot)
{
    auto key = secrets::get_api_key(slot);
    EXPECT_TRUE(key.ok()) << key.error();
    return key.ok() ? *key : std::nullopt;
}

TEST(SecretsWithoutService, TheBusReallyIsUnreachable)
{
    auto read = platform::credentials::read("quorel-pdf", "api-key-chat");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, platform::credentials::ErrorKind::Unreachable) << read.error().text;
}

// A key that the store cannot keep must not look saved: set_api_key fails with a text that says so,
// why, and how to make it work, and nothing is cached (it would be gone at the next start).
TEST(SecretsWithoutService, SettingAKeyFailsAndCachesNothingWhileTheKeyFileStillServes)
{
    fs::remove(key_file());
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);

    auto set = secrets::set_api_key(KeySlot::Chat, "typed");
    ASSERT_FALSE(set.ok());
    EXPECT_THAT(set.error(), StartsWith("The API key could not be stored: credential store: "));
    EXPECT_THAT(set.error(), HasSubstr("run a Secret Service (such as gnome-keyring) in this desktop session, or put the key into "
                                       + key_file().string() + " as {\"api-key-chat\": \"<your key>\"}."));
    EXPECT_EQ(set.error().find("typed"), std::string::npos) << "the key itself is never in a text";
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file()));

    write_key_file(R"({"api-key-chat": "from-file", "api-key-embed": 7})");
    EXPECT_EQ(get(KeySlot::Chat), "from-file");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_EQ(get(KeySlot::Embed), std::nullopt);

    secrets::delete_api_key(KeySlot::Chat);
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);
    EXPECT_EQ(read_key_file(), R"({"api-key-embed":7})");
}

} // namespace

// Runs with a session bus address that names no socket: no Secret Service can be reached, so every
// entry counts as unaddressable and the key file and the in-process cache serve.
#include "src/secrets/secrets.h"

#include "platform/credentials/credentials.h"
#include "tests/secrets/key_file.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using secrets::KeySlot;
using secrets_test::key_file;
using secrets_test::read_key_file;
using secrets_test::write_key_file;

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

TEST(SecretsWithoutService, KeysLastForTheRunInTheCacheAfterTheKeyFile)
{
    fs::remove(key_file());
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);

    secrets::set_api_key(KeySlot::Chat, "cached");
    EXPECT_EQ(get(KeySlot::Chat), "cached");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Embed));
    EXPECT_FALSE(fs::exists(key_file()));

    write_key_file(R"({"api-key-chat": "from-file", "api-key-embed": 7})");
    EXPECT_EQ(get(KeySlot::Chat), "from-file");
    EXPECT_EQ(get(KeySlot::Embed), std::nullopt);

    secrets::delete_api_key(KeySlot::Chat);
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);
    EXPECT_EQ(read_key_file(), R"({"api-key-embed":7})");
}

} // namespace

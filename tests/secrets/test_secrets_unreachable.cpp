// Runs with a session bus address that names no socket: no Secret Service can be reached, so every
// entry counts as unaddressable and the in-process cache and the key file serve.
#include "src/secrets/secrets.h"

#include "platform/credentials/credentials.h"
#include "tests/secrets/key_file.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using secrets::KeySlot;
using secrets_test::key_file;
using secrets_test::read_key_file;
using secrets_test::write_key_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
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

// A key the store cannot keep lasts for the run in the cache, which comes before the key file, and
// a warning says so and how to keep it, naming the slot's own member of the key file.
TEST(SecretsWithoutService, KeysLastForTheRunInTheCacheBeforeTheKeyFile)
{
    auto& log = test_support::LogCapture::installed();
    fs::remove(key_file());
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Embed));
    EXPECT_EQ(get(KeySlot::Embed), std::nullopt);

    log.take();
    secrets::set_api_key(KeySlot::Embed, "cached");
    EXPECT_EQ(get(KeySlot::Embed), "cached");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Embed));
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_FALSE(fs::exists(key_file()));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].target, "quorel_pdf_lib::secrets");
    EXPECT_THAT(lines[0].message, StartsWith("The API key api-key-embed could not be stored: credential store: "));
    EXPECT_THAT(lines[0].message, EndsWith("; it lasts only until the reader closes. To keep it, run a Secret Service (such as "
                                           "gnome-keyring) in this desktop session, or put it into "
                                           + key_file().string() + " as {\"api-key-embed\": \"<your key>\"}"));
    EXPECT_THAT(lines[0].message, Not(HasSubstr("cached"))) << "the key itself is never logged";

    write_key_file(R"({"api-key-chat": "from-file", "api-key-embed": "old"})");
    EXPECT_EQ(get(KeySlot::Chat), "from-file");
    EXPECT_EQ(get(KeySlot::Embed), "cached");

    secrets::delete_api_key(KeySlot::Embed);
    EXPECT_EQ(get(KeySlot::Embed), std::nullopt);
    EXPECT_EQ(read_key_file(), R"({"api-key-chat":"from-file"})");
}

} // namespace

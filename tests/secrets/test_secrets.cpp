// Runs against a real gnome-keyring on a private D-Bus session (see CMakeLists.txt).
#include "src/secrets/secrets.h"

#include "platform/credentials/credentials.h"
#include "tests/secrets/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

namespace fs = std::filesystem;
using secrets::KeySlot;
using secrets_test::key_file;
using secrets_test::read_key_file;
using secrets_test::write_key_file;

// Any lookup error fails the test and is read as no key.
std::optional<std::string> get(KeySlot slot)
{
    auto key = secrets::get_api_key(slot);
    EXPECT_TRUE(key.ok()) << key.error();
    return key.ok() ? *key : std::nullopt;
}

// What another Secret Service client finds under the entry's service and user name.
std::string secret_tool_lookup(std::string_view user)
{
    // stderr is discarded, so a missing entry yields empty output. The exact comparisons below
    // depend on the printed secret having no trailing newline.
    std::string command = "secret-tool lookup service quorel-pdf username " + std::string(user) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    // Reads until end of stream, since a secret can exceed one buffer.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class Secrets : public testing::Test {
protected:
    // Every test starts with no key file and both slots empty in the credential store.
    void SetUp() override
    {
        fs::remove(key_file());
        secrets::delete_api_key(KeySlot::Chat);
        secrets::delete_api_key(KeySlot::Embed);
    }
};

TEST_F(Secrets, SetKeyLandsInTheCredentialStoreForItsSlotOnly)
{
    secrets::set_api_key(KeySlot::Chat, "sk-chat");
    EXPECT_EQ(get(KeySlot::Chat), "sk-chat");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Chat));
    EXPECT_EQ(get(KeySlot::Embed), std::nullopt);
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Embed));
    EXPECT_EQ(secret_tool_lookup("api-key-chat"), "sk-chat");
    EXPECT_EQ(secret_tool_lookup("api-key-embed"), "");
    // Keys that are set go only to the credential store.
    EXPECT_FALSE(fs::exists(key_file())); // never written into the key file

    secrets::set_api_key(KeySlot::Chat, "sk-replaced");
    EXPECT_EQ(secret_tool_lookup("api-key-chat"), "sk-replaced");

    secrets::delete_api_key(KeySlot::Chat);
    EXPECT_EQ(secret_tool_lookup("api-key-chat"), "");
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat));
}

TEST_F(Secrets, EmptyKeyCountsAsAKey)
{
    // An empty string is stored and reported as present, unlike a missing entry.
    secrets::set_api_key(KeySlot::Embed, "");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Embed));
    EXPECT_EQ(get(KeySlot::Embed), "");
}

TEST_F(Secrets, KeyFileIsTheFallbackAndDeleteRemovesOnlyTheSlotsMember)
{
    // Later calls do not change the path, so the file is still read at its first location and
    // elsewhere.json never appears.
    secrets::set_secrets_path(key_file().parent_path() / "elsewhere.json"); // the first path stays
    write_key_file(R"({"api-key-chat": "from-file", "api-key-embed": "embed-file", "other": [1, 2]})");
    EXPECT_EQ(get(KeySlot::Chat), "from-file");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Chat));

    secrets::delete_api_key(KeySlot::Chat);
    // Deleting rewrites the file in compact form without the slot's member and keeps every other
    // member.
    EXPECT_EQ(read_key_file(), R"({"api-key-embed":"embed-file","other":[1,2]})");
    EXPECT_EQ(get(KeySlot::Chat), std::nullopt);
    EXPECT_EQ(get(KeySlot::Embed), "embed-file");
    EXPECT_FALSE(fs::exists(key_file().parent_path() / "elsewhere.json"));
}

TEST_F(Secrets, CredentialStoreComesBeforeTheKeyFile)
{
    write_key_file(R"({"api-key-chat": "old"})");
    secrets::set_api_key(KeySlot::Chat, "new");
    EXPECT_EQ(get(KeySlot::Chat), "new");
    // The key that was set is read from the store, while the file still holds its old value
    // untouched.
    EXPECT_EQ(read_key_file(), R"({"api-key-chat": "old"})");
}

TEST_F(Secrets, KeyFileThatGivesNoKeyIsLeftAsItIs)
{
    // A non-string value, an array, an object missing its closing brace, and a bare string.
    const std::string_view contents[] = {
        R"({"api-key-chat": 42})",
        R"(["api-key-chat", "k"])",
        R"({"api-key-chat": "k")",
        "\"api-key-chat\"",
    };
    for (auto content : contents) {
        write_key_file(content);
        EXPECT_EQ(get(KeySlot::Chat), std::nullopt) << content;
        EXPECT_FALSE(secrets::has_api_key(KeySlot::Chat)) << content;
        // Where the text does not both begin and end with braces, deleting must leave the file
        // byte for byte as it was.
        if (content.front() != '{' || content.back() != '}') {
            secrets::delete_api_key(KeySlot::Chat);
            EXPECT_EQ(read_key_file(), content);
        }
    }
}

TEST_F(Secrets, DeleteWithNoKeyAnywhereCreatesNoFile)
{
    secrets::delete_api_key(KeySlot::Embed);
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(secrets::has_api_key(KeySlot::Embed));
}

// A store error other than a missing entry ends the lookup: the key file is not consulted. The
// presence check treats the same error as no key and moves on.
TEST_F(Secrets, UnreadableStoredSecretFailsTheLookupOnly)
{
    // Bytes that are not UTF-8 are stored directly through the credentials API, bypassing
    // set_api_key.
    ASSERT_TRUE(platform::credentials::store("quorel-pdf", "api-key-chat", "\xff\xfe").ok());
    write_key_file(R"({"api-key-chat": "from-file"})");
    auto key = secrets::get_api_key(KeySlot::Chat);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "credential store: the secret is not valid UTF-8");
    EXPECT_TRUE(secrets::has_api_key(KeySlot::Chat));
}

} // namespace

/*
 * Tests the audit module from outside through two functions. is_audit_enabled must read debug.json
 * in a data directory as on only when it is a JSON object whose auditPdfExtract member is the
 * boolean true. write_audit_file must store text under pdf-audit as <hash>_<seconds>.txt and
 * refuse any malformed identity. Each test works in a fresh temporary directory, calls the
 * function, then inspects the filesystem directly, so both the returned result and what was or was
 * not created are checked. The helpers read, write and time files without going through the code
 * under test.
 */
#include "src/audit/audit.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A well-formed identity: exactly 64 lowercase hexadecimal characters, the only shape
// write_audit_file accepts.
const std::string HASH = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Reads in binary mode so that an embedded zero byte or multibyte UTF-8 text comes back byte for
// byte.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream truncates any earlier content and is flushed and closed at the end of the
// statement, so the next read sees exactly this text.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Wall-clock seconds since the epoch, the unit the file name carries; two readings around a write
// still bracket its stamp when a second boundary falls between them.
long long now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One data directory for all cases: the switch is read again on every call.
TEST(IsAuditEnabled, OnlyTheBooleanTrueMemberOfAnObjectSwitchesItOn)
{
    struct Case {
        std::string_view content;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"auditPdfExtract": true})", true},
        {R"({"other": 1, "auditPdfExtract": true})", true},
        {R"({"auditPdfExtract": false})", false},
        {R"({"auditPdfExtract": "true"})", false},
        {R"({"auditPdfExtract": 1})", false},
        {R"({"auditPdfExtract": null})", false},
        {R"({"AuditPdfExtract": true})", false},
        {R"([{"auditPdfExtract": true}])", false},
        {R"({"auditPdfExtract": {"value": true}})", false},
        {"{\"auditPdfExtract\": true, \"note\": \"\xff\"}", false}, // not UTF-8
        {"auditPdfExtract: true", false},
        {"", false},
    };
    test_support::TempDir dir;
    // Before any debug.json exists, the switch reads as off.
    EXPECT_FALSE(audit::is_audit_enabled(dir.path()));
    for (const auto& c : cases) {
        // Every case overwrites the same file, so nothing from the previous case survives.
        write(dir.path() / "debug.json", c.content);
        EXPECT_EQ(audit::is_audit_enabled(dir.path()), c.enabled) << c.content;
    }
    fs::remove(dir.path() / "debug.json");
    // A directory named debug.json must also read as off rather than fail.
    fs::create_directory(dir.path() / "debug.json");
    EXPECT_FALSE(audit::is_audit_enabled(dir.path()));
}

TEST(WriteAuditFile, WritesTheContentUnderHashAndSecondsInPdfAudit)
{
    struct Case {
        std::string name;
        std::string content;
    };
    const Case cases[] = {
        {"pages", "--- Page 1\nHello\n--- Page 2\nÜber naïve 数学\n"},
        {"empty", ""},
        {"embedded zero", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        auto data_dir = dir.path() / "data"; // not there yet: the folders are created
        long long before = now_seconds();
        // ASSERT ends this case on failure, because the listing below would then be meaningless.
        ASSERT_TRUE(audit::write_audit_file(data_dir, HASH, c.content).ok()) << c.name;
        long long after = now_seconds();

        // Exactly one entry: the call creates pdf-audit and puts nothing else in it.
        std::vector<fs::path> files(fs::directory_iterator(data_dir / "pdf-audit"), {});
        ASSERT_EQ(files.size(), 1u) << c.name;
        // <hash>_<decimal seconds>.txt
        std::string name = files[0].filename().string();
        ASSERT_TRUE(name.starts_with(HASH + "_") && name.ends_with(".txt")) << name;
        // Cuts away the hash, the underscore and the four characters of ".txt"; for example, a
        // 79-character name gives 79 − 64 − 5 = 10 digits.
        std::string digits = name.substr(HASH.size() + 1, name.size() - HASH.size() - 5);
        ASSERT_FALSE(digits.empty());
        // Only decimal digits may remain, so a sign or fraction fails here instead of stoll
        // parsing just a prefix.
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
        long long seconds = std::stoll(digits);
        // The stamp must lie between the two readings taken around the call.
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        // Byte-for-byte equality, including the empty content and the embedded zero.
        EXPECT_EQ(slurp(files[0]), c.content) << c.name;
    }
}

// The identity becomes part of a file name, so only the form of a SHA-256 in lowercase hex passes.
TEST(WriteAuditFile, RefusesAnythingButALowercaseHexIdentityAndWritesNothing)
{
    // Wrong lengths (0, 63 and 65 characters), uppercase letters, path separators and parent
    // references, a non-hex letter, and a NUL byte in the last position.
    const std::string bad[] = {
        "",
        HASH.substr(0, 63),
        HASH + "0",
        "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
        "../x",
        "../../../../../../../../../../../../../../../../../../../../etc/x",
        HASH.substr(0, 31) + "/" + HASH.substr(32),
        HASH.substr(0, 63) + "g",
        HASH.substr(0, 63) + '\0',
    };
    test_support::TempDir dir;
    for (const auto& hash : bad) {
        auto result = audit::write_audit_file(dir.path(), hash, "text");
        ASSERT_FALSE(result.ok()) << hash;
        // Every refusal carries the same message, whatever the flaw.
        EXPECT_EQ(result.error(), "invalid fileHash: expected 64 lowercase hexadecimal characters");
    }
    // A refused identity must not create anything, not even the pdf-audit folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteAuditFile, FileInPlaceOfTheFolderIsAnError)
{
    test_support::TempDir dir;
    // A regular file occupies the path where the folder would be created.
    write(dir.path() / "pdf-audit", "");
    auto result = audit::write_audit_file(dir.path(), HASH, "text");
    ASSERT_FALSE(result.ok());
    // The message names the full path of the blocking file, followed by the system's reason.
    EXPECT_THAT(result.error(), testing::StartsWith("cannot create " + (dir.path() / "pdf-audit").string() + ": "));
    // The blocking file is left in place, not replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "pdf-audit"));
}

} // namespace

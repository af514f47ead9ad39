#include "src/audit/audit.h"

#include "platform/files/files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace audit {

namespace {

constexpr std::string_view SWITCH_FILE_NAME = "debug.json";
constexpr std::string_view SWITCH_MEMBER = "auditPdfExtract";
constexpr std::string_view AUDIT_FOLDER_NAME = "pdf-audit";
// A document identity is the hex SHA-256 of the file: 32 bytes, two digits each.
constexpr size_t FILE_HASH_LENGTH = 64;
constexpr std::string_view INVALID_FILE_HASH = "invalid fileHash: expected 64 lowercase hexadecimal characters";

bool is_file_hash(std::string_view text)
{
    return text.size() == FILE_HASH_LENGTH
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

long long seconds_since_epoch()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0.
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace

bool is_audit_enabled(const std::filesystem::path& data_dir)
{
    auto text = platform::files::read_all(data_dir / SWITCH_FILE_NAME);
    if (!text)
        return false;
    // The parser rejects invalid UTF-8 as well as non-JSON.
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return false;
    auto member = json.find(SWITCH_MEMBER);
    return member != json.end() && member->is_boolean() && member->get<bool>();
}

platform::Status<> write_audit_file(const std::filesystem::path& data_dir, std::string_view file_hash,
                                    std::string_view content)
{
    if (!is_file_hash(file_hash))
        return platform::Err{std::string(INVALID_FILE_HASH)};
    // Entered without following a link: the text must not land wherever one in its place leads.
    auto folder = TRY(platform::files::Folder::open(data_dir, AUDIT_FOLDER_NAME, /*create=*/true));
    auto name = fmt::format("{}_{}.txt", file_hash, seconds_since_epoch());
    return platform::files::replace(*folder, name, content);
}

} // namespace audit

#include "src/secrets/secrets.h"

#include "platform/credentials/credentials.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

// Locks: KEY_CACHE's mutex is held only around the cache itself, never while the credential store
// is called; a delete holds it from the cache removal until the key file is rewritten, so two
// deletes never interleave their read and rewrite. SECRETS_PATH's mutex is held only to copy the
// path out and, when both are held, is taken second.

namespace secrets {

namespace {

constexpr std::string_view SERVICE_NAME = "quorel-pdf";
constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::secrets";

struct SecretsPathCell {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};
// Constant-initialised, so it is usable from any thread at any time.
SecretsPathCell SECRETS_PATH;

struct KeyCache {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> keys; // entry name -> key
};

KeyCache& key_cache()
{
    static KeyCache KEY_CACHE;
    return KEY_CACHE;
}

std::optional<std::filesystem::path> secrets_path()
{
    std::lock_guard lock(SECRETS_PATH.mutex);
    return SECRETS_PATH.path;
}

// The key file's JSON when it exists, is readable and parses; a discarded value otherwise.
nlohmann::json read_key_file(const std::filesystem::path& path)
{
    auto text = platform::files::read_all(path);
    if (!text)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> key_from_file(KeySlot slot)
{
    auto path = secrets_path();
    if (!path)
        return std::nullopt;
    auto json = read_key_file(*path);
    if (!json.is_object())
        return std::nullopt;
    auto member = json.find(entry_name(slot));
    if (member == json.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::string> key_from_cache(KeySlot slot)
{
    auto& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.keys.find(entry_name(slot));
    if (found == cache.keys.end())
        return std::nullopt;
    return found->second;
}

// Rewrites the key file without the slot's member; a file that is missing, unreadable, not JSON or
// not an object stays as it is. Called with the cache mutex held.
void remove_from_key_file(KeySlot slot)
{
    auto path = secrets_path();
    if (!path)
        return;
    auto json = read_key_file(*path);
    if (!json.is_object())
        return;
    json.erase(std::string(entry_name(slot)));
    std::string compact;
    try {
        compact = json.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    (void)platform::files::replace(*path, compact);
}

} // namespace

std::string_view entry_name(KeySlot slot)
{
    switch (slot) {
    case KeySlot::Chat: return "api-key-chat";
    case KeySlot::Embed: return "api-key-embed";
    }
    return "api-key-chat";
}

void set_secrets_path(std::filesystem::path path)
{
    std::lock_guard lock(SECRETS_PATH.mutex);
    if (!SECRETS_PATH.path)
        SECRETS_PATH.path = std::move(path);
}

platform::Result<std::optional<std::string>> get_api_key(KeySlot slot)
{
    auto stored = platform::credentials::read(SERVICE_NAME, entry_name(slot));
    if (stored)
        return std::optional<std::string>(std::move(stored).value());
    if (stored.error().kind == platform::credentials::ErrorKind::Failure)
        return platform::Err{std::move(stored).error().text};
    // A key set in this run is newer than anything the old key file holds.
    if (auto from_cache = key_from_cache(slot))
        return from_cache;
    return key_from_file(slot);
}

bool has_api_key(KeySlot slot)
{
    if (platform::credentials::read(SERVICE_NAME, entry_name(slot)))
        return true;
    return key_from_cache(slot) || key_from_file(slot);
}

void set_api_key(KeySlot slot, std::string_view key)
{
    // A store that cannot keep the key leaves it to the cache for this run; the log says so and how
    // to keep it, since nothing else tells the user that it will be gone at the next start.
    if (auto stored = platform::credentials::store(SERVICE_NAME, entry_name(slot), key); !stored) {
        auto path = secrets_path();
        platform::log::warn(LOG_TARGET,
                            "The API key {} could not be stored: {}; it lasts only until the reader closes. To keep "
                            "it, run a Secret Service (such as gnome-keyring) in this desktop session, or put it "
                            "into {} as {{\"{}\": \"<your key>\"}}",
                            entry_name(slot), stored.error().text,
                            path ? path->string() : std::string("secrets.json in the data folder"), entry_name(slot));
    }
    auto& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    cache.keys.insert_or_assign(std::string(entry_name(slot)), std::string(key));
}

void delete_api_key(KeySlot slot)
{
    (void)platform::credentials::remove(SERVICE_NAME, entry_name(slot));
    auto& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.keys.find(entry_name(slot)); found != cache.keys.end())
        cache.keys.erase(found);
    remove_from_key_file(slot);
}

} // namespace secrets

// The API-key store: the OS credential store first, then an in-process cache of the keys set during
// this run, then the legacy key file secrets.json (read as a fallback, cleaned on delete, never
// given a key, never created); a key set in this run thus wins over the old file. No operation
// logs a key. Commands call it on the command thread, the assistant on the async runtime's threads.
//
// secrets.json: a JSON object from entry name ("api-key-chat", "api-key-embed") to the key as a
// JSON string; other members are kept as they are.
#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

enum class KeySlot { Chat, Embed };

// "api-key-chat" or "api-key-embed": the credential store's user name and the key file's member.
std::string_view entry_name(KeySlot slot);

// Fixes the path of secrets.json for the rest of the process; a later call keeps the first path.
// Until it is set, the key file is neither read nor cleaned.
void set_secrets_path(std::filesystem::path path);

// The key of a slot, or none. Fails only with an error of the credential store other than a
// missing entry or an unreachable store; the cache and the key file are then not consulted.
platform::Result<std::optional<std::string>> get_api_key(KeySlot slot);

// Whether any of the three places holds a key for the slot (an empty key counts); store errors
// count as no key there.
bool has_api_key(KeySlot slot);

// Stores the key in the credential store and in the cache. When the store cannot keep it, the key
// lasts for this run through the cache, and a warning says why and how to keep it: a running
// Secret Service, or the slot's member of the key file. The key file is not touched.
void set_api_key(KeySlot slot, std::string_view key);

// Removes the slot's key from the credential store, the cache and the key file (rewritten whole
// without that member, only when it holds a JSON object). Errors are ignored.
void delete_api_key(KeySlot slot);

} // namespace secrets

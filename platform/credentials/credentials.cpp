/*
 * Maps read, store and remove onto Secret Service calls through libsecret, with entries keyed by
 * the schema's two string attributes. Each call copies the string_view names into std::string so
 * that the variadic attribute lists get NUL-terminated text. GLib objects handed to this code sit
 * in unique_ptr types with the matching free or unref. Any GError becomes an Error whose kind
 * separates an unreachable service from other failures.
 */
#include "platform/credentials/credentials.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::credentials {

namespace {

// Items are matched by their attributes only, so entries written by other clients with the same
// service and user name are found too.
const SecretSchema SCHEMA = {
    "quorel-pdf.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Given with every secret that store writes; read does not check it.
constexpr const char* CONTENT_TYPE = "text/plain";

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// g_list_free_full drops the list and unrefs each item, so the items of a search, with their
// loaded secrets, go when the ItemsPtr does.
struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// Failures to reach the bus or the service behind it mean the entry cannot be addressed.
bool is_unreachable(const GError& error)
{
    // Any GIO error counts as unreachable, as does a D-Bus error saying no bus or owner was found
    // or the service could not be started; every other D-Bus code and every other domain is a
    // plain failure.
    if (error.domain == G_IO_ERROR)
        return true;
    if (error.domain != G_DBUS_ERROR)
        return false;
    switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

Error to_error(ErrorPtr error)
{
    // GError's message may be null, and the text then reads "credential store: unknown error".
    std::string text = std::string("credential store: ") + (error->message ? error->message : "unknown error");
    return Error{is_unreachable(*error) ? ErrorKind::Unreachable : ErrorKind::Failure, std::move(text)};
}

} // namespace

Result<std::string, Error> read(std::string_view service, std::string_view user)
{
    std::string service_name(service), user_name(user);
    AttributesPtr attributes(secret_attributes_build(&SCHEMA, "service", service_name.c_str(), "username",
                                                     user_name.c_str(), nullptr));
    // Not secret_password_lookup: libsecret 0.20 (Debian 12) keeps the D-Bus reply of its GetSecret,
    // the whole secret, on every lookup. A search that loads the items' secrets frees its replies;
    // the secret goes with the item. Like a lookup, it takes the first unlocked item, else the
    // first locked one once unlocked.
    GError* raw_error = nullptr;
    // A null service means the default one; without SECRET_SEARCH_ALL the search returns at most
    // the first match.
    ItemsPtr items(secret_service_search_sync(nullptr, &SCHEMA, attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &raw_error));
    if (raw_error)
        return Err{to_error(ErrorPtr(raw_error))};
    // An empty GList is a null pointer, so this is the store answering with no match.
    if (!items)
        return Err{Error{ErrorKind::NoEntry, "credential store: no entry"}};
    // Gives a new reference, or null when no secret was loaded for the item, as when it stayed
    // locked.
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value)
        return Err{Error{ErrorKind::Failure, "credential store: the entry stays locked"}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!g_utf8_validate_len(bytes, length, nullptr))
        return Err{Error{ErrorKind::Failure, "credential store: the secret is not valid UTF-8"}};
    return std::string(bytes, length);
}

Status<Error> store(std::string_view service, std::string_view user, std::string_view secret)
{
    std::string service_name(service), user_name(user);
    // The label is only what a keyring shows; lookups use the attributes. User "u" and service "s"
    // give "u@s".
    std::string label = user_name + "@" + service_name;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), CONTENT_TYPE));
    GError* raw_error = nullptr;
    // When an item with the same attributes already exists in the collection, libsecret updates it
    // instead of adding another.
    bool stored = secret_password_store_binary_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                    nullptr, &raw_error, "service", service_name.c_str(),
                                                    "username", user_name.c_str(), nullptr);
    if (!stored)
        return Err{raw_error ? to_error(ErrorPtr(raw_error)) : Error{ErrorKind::Failure, "credential store: not stored"}};
    return ok_unit;
}

Status<Error> remove(std::string_view service, std::string_view user)
{
    std::string service_name(service), user_name(user);
    GError* raw_error = nullptr;
    // A false result with no error means nothing matched, which becomes NoEntry.
    bool removed = secret_password_clear_sync(&SCHEMA, nullptr, &raw_error, "service", service_name.c_str(),
                                              "username", user_name.c_str(), nullptr);
    if (raw_error)
        return Err{to_error(ErrorPtr(raw_error))};
    if (!removed)
        return Err{Error{ErrorKind::NoEntry, "credential store: no entry"}};
    return ok_unit;
}

} // namespace platform::credentials

/*
 * Keeps secrets in the desktop keyring through libsecret's blocking calls, each entry found by its
 * service and user. Each public call first connects, giving up when there is no session bus.
 * Reading and removing then search for matching items, while writing goes to the default
 * collection. Nothing here requests an unlock: locked items are passed over or reported. Reading
 * turns a failure into an empty result, so callers can't tell it from a missing entry; writing and
 * removing return the reason.
 */
#include "platform/linux/secret_credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/linux/gobject_ref.h"

namespace nelta {
namespace {

// Searching and storing share this schema. Without the flag that ignores the schema's name, a
// search matches the name as well as the attributes, so renaming it would leave stored entries
// unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {"com.tarnwick.nelta.Credential",
                                         SECRET_SCHEMA_NONE,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

using gobject::Ref;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// The error's own text (never anything of the secret), and the error freed.
std::string take_message(GError* error, const char* fallback) {
    if (!error) return fallback;
    // The text is copied before the error that owns it is freed.
    std::string message = error->message ? error->message : fallback;
    g_error_free(error);
    return message;
}

// Without a session bus GLib would try to start one for us; a missing bus means no store.
bool session_bus_exists() {
    // A variable that is set but empty counts as unset. The fallback is the socket in the runtime
    // directory: for /run/user/1000 it looks for /run/user/1000/bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // The overload taking an error code doesn't throw, so a path that can't be examined counts as
    // no bus.
    return runtime && *runtime &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

Result<Ref<SecretService>> connect() {
    if (!session_bus_exists()) return fail("no session bus for the keyring");
    GError* error = nullptr;
    Ref<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return fail("the keyring cannot be reached: " + take_message(error, "no answer"));
    if (error) g_error_free(error);
    return service;
}

std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const std::string& service,
                                                           const std::string& user) {
    // Made without destroy functions, so releasing the table leaves the keys and values alone.
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table only borrows the strings; they outlive it in the callers.
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// The items for (service, user), found without unlocking anything.
Result<GList*> find_items(SecretService* secrets, const std::string& service,
                          const std::string& user, bool load_secrets) {
    auto attributes = attributes_for(service, user);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL at most one match would come back, and remove would leave
    // duplicates behind. Secrets are loaded only on request, since deleting doesn't need them.
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    GList* items =
        secret_service_search_sync(secrets, schema(), attributes.get(), flags, nullptr, &error);
    // The error decides, not the list: a null list is GLib's empty list and means that nothing
    // matched.
    if (error) return fail("the keyring cannot be searched: " + take_message(error, "no answer"));
    return items;
}

// Releases both the nodes and the reference held on each item; an empty list is fine.
void free_items(GList* items) {
    g_list_free_full(items, g_object_unref);
}

}  // namespace

std::optional<std::string> SecretCredentialStore::read(const std::string& service,
                                                       const std::string& user) {
    auto secrets = connect();
    if (!secrets) return std::nullopt;
    auto items = find_items(secrets->get(), service, user, true);
    if (!items) return std::nullopt;
    std::optional<std::string> found;
    // The first unlocked item with a loaded secret wins.
    for (GList* node = *items; node && !found; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) continue;  // a locked keyring answers none
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Built from the length, so zero bytes inside the secret survive, and copied before
            // the value is released.
            found = std::string(bytes, length);
            secret_value_unref(value);
        }
    }
    free_items(*items);
    return found;
}

Status SecretCredentialStore::write(const std::string& service, const std::string& user,
                                    const std::string& secret) {
    auto secrets = connect();
    if (!secrets) return fail(secrets.error());
    GError* error = nullptr;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        secrets->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    // No default collection gives null without an error, hence two checks. Past them the error is
    // null again, as the create call below requires.
    if (error) return fail("the keyring cannot be reached: " + take_message(error, "no answer"));
    if (!collection) return fail("there is no default keyring");
    // Writing into a locked keyring would make the keyring ask the user to unlock it.
    if (secret_collection_get_locked(collection.get())) return fail("the keyring is locked");

    auto attributes = attributes_for(service, user);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = "Nelta: " + service + " (" + user + ")";
    // Replacing means a second write for the same service and user overwrites the entry instead of
    // adding another.
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                 label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                 nullptr, &error));
    secret_value_unref(value);
    if (!item) return fail("the keyring refused the entry: " + take_message(error, "no answer"));
    if (error) g_error_free(error);
    return {};
}

Status SecretCredentialStore::remove(const std::string& service, const std::string& user) {
    auto secrets = connect();
    if (!secrets) return fail(secrets.error());
    auto items = find_items(secrets->get(), service, user, false);
    if (!items) return fail(items.error());
    // Starts as success, so removing an entry that doesn't exist succeeds. A failure doesn't stop
    // the loop, and a later deletion doesn't clear it: with items locked, deleted and refused in
    // turn, the refusal is returned.
    Status result;
    for (GList* node = *items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            result = fail("the keyring is locked");
            continue;
        }
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) {
            result = fail("the keyring refused to delete the entry: " +
                          take_message(error, "no answer"));
        } else if (error) {
            g_error_free(error);
        }
    }
    free_items(*items);
    return result;
}

}  // namespace nelta

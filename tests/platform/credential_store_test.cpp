// Credentials in a real Secret Service keyring (the session's own, unlocked by the session
// script), and without any session at all.
#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/linux/secret_credential_store.h"
#include "tests/platform/platform_fixture.h"

namespace nelta::testing {
namespace {

const std::string kService = "com.tarnwick.nelta.test";

// Locks the default keyring, as the desktop does when the screen locks; no password needed.
void lock_default_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default keyring");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    EXPECT_EQ(locked, 1) << (error ? error->message : "");
    EXPECT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);
}

TEST(SecretCredentialStore, StoresReplacesReadsAndDeletesPerServiceAndUser) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through tests/env/desktop-session.sh --keyring";
    SecretCredentialStore store;
    EXPECT_EQ(store.read(kService, "refresh"), std::nullopt);

    const std::string token = "r3fr3sh-t0k3n \xE2\x9C\x93 with spaces";
    ASSERT_TRUE(store.write(kService, "refresh", token));
    ASSERT_TRUE(store.write(kService, "elevenlabs", "key-one"));
    EXPECT_EQ(store.read(kService, "refresh"), token);
    EXPECT_EQ(store.read(kService, "elevenlabs"), "key-one");
    EXPECT_EQ(store.read("com.tarnwick.other", "refresh"), std::nullopt);

    ASSERT_TRUE(store.write(kService, "elevenlabs", "key-two"));  // replaced, not added
    EXPECT_EQ(store.read(kService, "elevenlabs"), "key-two");

    ASSERT_TRUE(store.remove(kService, "elevenlabs"));
    EXPECT_EQ(store.read(kService, "elevenlabs"), std::nullopt);
    EXPECT_EQ(store.read(kService, "refresh"), token);
    EXPECT_TRUE(store.remove(kService, "elevenlabs"));  // nothing there: still fine

    // A locked keyring answers none and refuses writes, without asking anyone to unlock it.
    lock_default_keyring();
    EXPECT_EQ(store.read(kService, "refresh"), std::nullopt);
    const auto refused = store.write(kService, "refresh", "another-secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the keyring is locked");
    EXPECT_FALSE(store.remove(kService, "refresh"));
}

TEST(NoSessionCredentialStore, WithoutAnyKeyringReadsNothingAndWritesFailWithoutTheSecret) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "this test runs outside any session";
    SecretCredentialStore store;
    const std::string secret = "s3cr3t-value";
    EXPECT_EQ(store.read(kService, "refresh"), std::nullopt);
    const auto written = store.write(kService, "refresh", secret);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().find(secret), std::string::npos);
    EXPECT_FALSE(store.remove(kService, "refresh"));
}

}  // namespace
}  // namespace nelta::testing

// Runs inside with_keyring.sh: a private D-Bus session with gnome-keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "auth/credential_store.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "browser_launcher.h"
#include "fake_cloud.h"

namespace qvl::auth {
namespace {

// What the keyring holds under the session's attributes, read by secret-tool.
std::string secret_tool_lookup() {
    // The command looks up the service and account attributes the session is kept under. Tests
    // compare its output byte for byte with session_json, and with the empty string after
    // sign-out.
    FILE* pipe =
        ::popen("secret-tool lookup service quorvale.connector account supabase-session", "r");
    // This marker can equal neither a session's JSON nor the empty string, so the comparisons fail
    // if the tool cannot be started.
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char chunk[256];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a session bus the test stops here, before touching any keyring.
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through tests/cloud/with_keyring.sh";
        // Signing out first means a session left by an earlier test or run cannot affect this one.
        sign_out(store);
    }

    SecretServiceStore store;
};

TEST_F(KeyringTest, ItemLifecycle) {
    auto item = store.open("qvl-test-service", "qvl-test-account");
    ASSERT_TRUE(item.ok()) << item.message();
    EXPECT_FALSE((*item)->password().ok());
    ASSERT_TRUE((*item)->set_password("first").ok());
    EXPECT_EQ((*item)->password().value(), "first");
    // Setting again replaces the old secret, and non-ASCII text is stored unchanged.
    ASSERT_TRUE((*item)->set_password("second — ünïcode").ok());
    EXPECT_EQ((*item)->password().value(), "second — ünïcode");

    auto other = store.open("qvl-test-service", "another-account");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE((*other)->password().ok()) << "items are told apart by account";

    EXPECT_TRUE((*item)->remove().ok());
    EXPECT_FALSE((*item)->password().ok());
    // A second remove fails because the item is already gone.
    EXPECT_FALSE((*item)->remove().ok());
}

TEST_F(KeyringTest, SessionLivesUnderServiceAndAccount) {
    const StoredSession session{"acc", "ref", 1900000000, "a@b.c", "u1", "", "Al"};
    ASSERT_TRUE(store_session(store, session).ok());
    EXPECT_EQ(secret_tool_lookup(), session_json(session));
    EXPECT_EQ(stored_session(store), session);

    StoredSession replaced = session;
    replaced.access_token = "acc2";
    ASSERT_TRUE(store_session(store, replaced).ok());
    EXPECT_EQ(stored_session(store), replaced);

    sign_out(store);
    EXPECT_FALSE(stored_session(store).has_value());
    EXPECT_EQ(secret_tool_lookup(), "");
    sign_out(store);  // quiet when there is nothing to delete
}

TEST_F(KeyringTest, SignInAndRefreshWriteTheKeyring) {
    fake::FakeCloud cloud;
    fake::BrowserLauncher browser;
    const Result<StoredSession> signed_in =
        sign_in_blocking(cloud.config(), store, browser, "google", 20);
    ASSERT_TRUE(signed_in.ok()) << signed_in.message();
    EXPECT_EQ(secret_tool_lookup(), session_json(*signed_in));

    // Checking at the exact expiry moment forces a refresh, so a new access token comes back, and
    // the keyring now holds that refreshed session.
    const SessionCheck check = check_session_at(cloud.config(), store, signed_in->expires_at);
    ASSERT_EQ(check.kind, SessionCheck::Kind::Valid);
    EXPECT_NE(check.session->access_token, signed_in->access_token);
    EXPECT_EQ(stored_session(store), check.session);
}

}  // namespace
}  // namespace qvl::auth

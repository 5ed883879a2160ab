// The account commands with the session kept in a real Secret Service
// (gnome-keyring on a private D-Bus session, see with_keyring.sh).
#include <gtest/gtest.h>

#include "auth/credential_store.h"
#include "commands/command_host.h"

namespace qvl::test {
namespace {

TEST(KeyringCommands, SignInSessionAndSignOutThroughTheKeyring) {
    testing::TempHome home;
    auth::SecretServiceStore keyring;
    CommandHost host;
    host.store = &keyring;

    EXPECT_EQ(call(host, "auth_status").value["signed_in"], false);
    const Answered signed_in = call(host, "sign_in");
    ASSERT_TRUE(signed_in.ok) << signed_in.error;
    EXPECT_EQ(signed_in.value["email"], "diver@example.com");

    // Read back from the keyring, not from anything the command kept.
    EXPECT_EQ(call(host, "auth_status").value, signed_in.value);
    EXPECT_EQ(call(host, "session_state").value, "valid");
    EXPECT_EQ(call(host, "ensure_session").value, true);

    EXPECT_EQ(call(host, "sign_out").value["signed_in"], false);
    EXPECT_EQ(call(host, "auth_status").value["signed_in"], false);
    EXPECT_EQ(call(host, "session_state").value, "signed_out");
}

}  // namespace
}  // namespace qvl::test

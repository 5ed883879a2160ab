// The place where the session is kept between runs: a generic password found
// by service and account. `SecretServiceStore` is the desktop's keyring.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace qvl::auth {

inline constexpr const char* kSessionService = "quorvale.connector";
inline constexpr const char* kSessionAccount = "supabase-session";

// One item of a store. Reading an item that does not exist is an error.
class CredentialItem {
public:
    virtual ~CredentialItem() = default;
    virtual Result<std::string> password() = 0;
    virtual Result<void> set_password(const std::string& password) = 0;  // creates or replaces
    virtual Result<void> remove() = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Fails when the store cannot be reached.
    virtual Result<std::unique_ptr<CredentialItem>> open(const std::string& service,
                                                         const std::string& account) = 0;
};

// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret.
class SecretServiceStore final : public CredentialStore {
public:
    Result<std::unique_ptr<CredentialItem>> open(const std::string& service,
                                                 const std::string& account) override;
};

}  // namespace qvl::auth

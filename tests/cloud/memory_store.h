// A credential store held in memory, for tests that need no real keyring.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "auth/credential_store.h"

namespace qvl::fake {

class MemoryStore final : public auth::CredentialStore {
public:
    Result<std::unique_ptr<auth::CredentialItem>> open(const std::string& service,
                                                       const std::string& account) override;

    // While unavailable, `open` fails as an unreachable keyring would.
    void set_available(bool available);
    // While read-only, writing an item fails.
    void set_read_only(bool read_only);
    std::optional<std::string> peek(const std::string& service, const std::string& account) const;
    void put(const std::string& service, const std::string& account, const std::string& secret);

    // The session item.
    std::optional<std::string> session_text() const;
    void put_session_text(const std::string& secret);

private:
    class Item;
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    bool available_ = true;
    bool read_only_ = false;
};

}  // namespace qvl::fake

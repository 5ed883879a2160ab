/*
 * Implements an in-memory CredentialStore. Each item is a secret keyed by a (service, account)
 * pair in one map. open hands out Item objects that keep a reference to the store plus their key,
 * and they read or change the shared map under the store's mutex on every call. set_available and
 * set_read_only make open or set_password fail as a broken keyring would. peek and put reach the
 * map without an Item, and the session helpers use the session's service and account.
 */
#include "memory_store.h"

namespace qvl::fake {

class MemoryStore::Item final : public auth::CredentialItem {
public:
    // The Item holds a reference, so the store must outlive every item it opened.
    Item(MemoryStore& store, Key key) : store_(store), key_(std::move(key)) {}

    Result<std::string> password() override {
        std::lock_guard lock(store_.mutex_);
        const auto found = store_.items_.find(key_);
        if (found == store_.items_.end()) return make_error("no such item");
        return found->second;
    }

    Result<void> set_password(const std::string& password) override {
        std::lock_guard lock(store_.mutex_);
        // Only writing checks read_only_, so remove still works on a read-only store.
        if (store_.read_only_) return make_error("store is read-only");
        store_.items_[key_] = password;
        return {};
    }

    Result<void> remove() override {
        std::lock_guard lock(store_.mutex_);
        // erase returns the number of entries removed, so removing an item that is not there
        // fails.
        if (store_.items_.erase(key_) == 0) return make_error("no such item");
        return {};
    }

private:
    MemoryStore& store_;
    Key key_;
};

Result<std::unique_ptr<auth::CredentialItem>> MemoryStore::open(const std::string& service,
                                                                const std::string& account) {
    std::lock_guard lock(mutex_);
    if (!available_) return make_error("keyring not reachable");
    // Opening adds no entry: password fails until set_password stores one.
    return std::unique_ptr<auth::CredentialItem>(new Item(*this, {service, account}));
}

void MemoryStore::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void MemoryStore::set_read_only(bool read_only) {
    std::lock_guard lock(mutex_);
    read_only_ = read_only;
}

std::optional<std::string> MemoryStore::peek(const std::string& service,
                                             const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void MemoryStore::put(const std::string& service, const std::string& account,
                      const std::string& secret) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = secret;
}

std::optional<std::string> MemoryStore::session_text() const {
    return peek(auth::kSessionService, auth::kSessionAccount);
}

void MemoryStore::put_session_text(const std::string& secret) {
    put(auth::kSessionService, auth::kSessionAccount, secret);
}

}  // namespace qvl::fake

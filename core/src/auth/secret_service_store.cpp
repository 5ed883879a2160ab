/*
 * Keeps credential items in the desktop's Secret Service through libsecret's synchronous calls,
 * each item found by its "service" and "account" attributes under a generic-password schema.
 * open() only checks that the service can be reached; each item operation then makes its own call
 * with the same two attributes. Reading or removing an item that is not there is an error.
 */
#include <libsecret/secret.h>

#include <cstring>

#include "auth/credential_store.h"

namespace qvl::auth {
namespace {

// Generic passwords found by the attributes "service" and "account".
const SecretSchema* generic_schema() {
    // Built once in a function-local static; zeroing first leaves the unused attribute slots
    // empty, and the first slot with no name ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.freedesktop.Secret.Generic";
        // Lookups match on the attributes alone, so items stored under another schema name with
        // the same service and account are found too.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes a GError's message and frees it.
std::string take_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    // Errors never carry an empty text, even when GIO gave none.
    return message.empty() ? "secret service failure" : message;
}

class SecretServiceItem final : public CredentialItem {
public:
    SecretServiceItem(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    Result<std::string> password() override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(generic_schema(), nullptr, &error, "service",
                                        service_.c_str(), "account", account_.c_str(), nullptr);
        // The error is checked first because the lookup returns null both on failure and when no
        // item matches.
        if (error != nullptr) return make_error(take_message(error));
        if (secret == nullptr) return make_error("no such item");
        std::string value = secret;
        secret_password_free(secret);
        return value;
    }

    Result<void> set_password(const std::string& password) override {
        GError* error = nullptr;
        // The label is the name the keyring shows for the item, for example "service account".
        const std::string label = service_ + " " + account_;
        const gboolean stored = secret_password_store_sync(
            generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
            &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
        if (!stored) return make_error(take_message(error));
        return {};
    }

    Result<void> remove() override {
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(generic_schema(), nullptr, &error, "service",
                                       service_.c_str(), "account", account_.c_str(), nullptr);
        // Clearing reports false with no error when nothing matched, which becomes "no such item".
        if (error != nullptr) return make_error(take_message(error));
        if (!removed) return make_error("no such item");
        return {};
    }

private:
    std::string service_;
    std::string account_;
};

}  // namespace

Result<std::unique_ptr<CredentialItem>> SecretServiceStore::open(const std::string& service,
                                                                 const std::string& account) {
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (connection == nullptr) return make_error(take_message(error));
    // The connection is dropped at once; it served only to prove that the service answers.
    g_object_unref(connection);
    return std::unique_ptr<CredentialItem>(new SecretServiceItem(service, account));
}

}  // namespace qvl::auth

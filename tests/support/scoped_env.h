// Test helper: sets or unsets an environment variable for the life of the
// object and restores it after. It calls nothing else (no tzset() for TZ):
// code under test must notice the change by itself.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace qvl::testing {

class ScopedEnv {
public:
    // A null `value` unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qvl::testing

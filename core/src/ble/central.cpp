/*
 * Chooses how a central is opened: a test-installed factory when one is set, otherwise BlueZ. The
 * factory is copied under the lock and called outside it, so a slow factory never blocks
 * set_central_factory.
 */
#include "ble/central.h"

#include <mutex>
#include <utility>

#include "ble/bluez_central.h"

namespace qvl::ble {

namespace {

std::mutex factory_lock;
testing::CentralFactory& installed_factory() {
    // A function-local static, so it is constructed on first use.
    static testing::CentralFactory factory;
    return factory;
}

}  // namespace

Result<std::shared_ptr<Central>> open_central() {
    testing::CentralFactory factory;
    {
        std::lock_guard guard(factory_lock);
        factory = installed_factory();
    }
    if (factory) return factory();
    return open_bluez_central();
}

namespace testing {

void set_central_factory(CentralFactory factory) {
    std::lock_guard guard(factory_lock);
    installed_factory() = std::move(factory);
}

}  // namespace testing

}  // namespace qvl::ble

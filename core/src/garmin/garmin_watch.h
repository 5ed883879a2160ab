// A Garmin watch in MTP mode, spoken to with single PTP transactions over its
// two bulk endpoints. Every call blocks; one thread uses a watch at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "garmin/ptp.h"
#include "garmin/usb_transport.h"

namespace qvl::garmin {

// A Garmin device on the bus, as discovery lists it.
struct WatchEntry {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string name;  // the USB product string, else "Garmin watch"

    bool operator==(const WatchEntry&) const = default;
};

// Every Garmin device (vendor 0x091E) in the order of the USB device list. Never fails.
std::vector<WatchEntry> list_watches();
std::vector<WatchEntry> list_watches(UsbTransport& transport);

struct PtpReply {
    uint16_t code = 0;
    std::optional<std::vector<uint8_t>> data;  // present when the device sent a data phase
};

struct PtpContainer {
    uint16_t type = 0;
    uint16_t code = 0;
    std::vector<uint8_t> payload;  // what arrived after the 12 header bytes
};

class GarminWatch {
public:
    static Result<GarminWatch> open(uint8_t bus, uint8_t address);
    static Result<GarminWatch> open(UsbTransport& transport, uint8_t bus, uint8_t address);

    GarminWatch(GarminWatch&& other) noexcept;
    GarminWatch& operator=(GarminWatch&& other) noexcept;
    GarminWatch(const GarminWatch&) = delete;
    GarminWatch& operator=(const GarminWatch&) = delete;
    // Releases every interface still claimed, then closes the device.
    ~GarminWatch();

    // One transaction: the command, an optional data phase, the response.
    Result<PtpReply> ptp(uint16_t code, std::span<const uint32_t> parameters);
    Result<PtpReply> ptp(uint16_t code, std::initializer_list<uint32_t> parameters) {
        return ptp(code, std::span<const uint32_t>(parameters.begin(), parameters.size()));
    }
    Result<PtpContainer> read_container();

    // Cancel, reset, a pause and a status request; every result is ignored.
    void mtp_recover();

    Result<std::optional<ObjectInfo>> info(uint32_t handle);
    // The direct children of `parent` (kRootParent for the root) on the current storage.
    Result<std::vector<uint32_t>> children(uint32_t parent);
    static std::vector<uint32_t> u32_array(std::span<const uint8_t> bytes) {
        return decode_u32_array(bytes);
    }
    Result<std::vector<uint8_t>> download_file(uint32_t handle);

    // Ends the session and releases the data interface; never fails.
    void close();

    uint32_t transaction_id() const { return transaction_id_; }
    uint32_t storage_id() const { return storage_id_; }
    void set_storage_id(uint32_t storage_id) { storage_id_ = storage_id; }

private:
    GarminWatch(std::unique_ptr<UsbHandle> handle, uint8_t interface_number, uint8_t ep_in,
                uint8_t ep_out);

    // A bulk transfer; one that moved bytes before timing out or being interrupted succeeds.
    Result<size_t> bulk(uint8_t endpoint, uint8_t* data, size_t length, unsigned timeout_ms);
    // Get Device Status: true when it answered at least 4 bytes with status OK.
    bool status_ok();
    void release_claimed();

    std::unique_ptr<UsbHandle> handle_;
    std::set<uint8_t> claimed_;
    uint32_t transaction_id_ = 0;
    uint32_t storage_id_ = 0;
    uint8_t interface_ = 0;
    uint8_t ep_in_ = 0;
    uint8_t ep_out_ = 0;
};

}  // namespace qvl::garmin

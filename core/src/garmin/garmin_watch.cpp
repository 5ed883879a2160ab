/*
 * Finds Garmin devices on USB and drives one of them as a PTP/MTP device. open picks the device by
 * bus and address, or else the only Garmin device present. It then takes the first alternate
 * setting with bulk IN and OUT endpoints, claims that interface and runs recovery if Get Device
 * Status is not OK. ptp sends a command container, and read_container reassembles each reply from
 * the IN endpoint. info, children and download_file are single transactions built on ptp. close,
 * moves and the destructor share the claimed set, so each interface is released once.
 */
#include "garmin/garmin_watch.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "common/device_access.h"
#include "common/utf8.h"

namespace qvl::garmin {
namespace {

constexpr std::string_view kDefaultWatchName = "Garmin watch";

// Class requests of the still-image (PTP) interface.
constexpr uint8_t kRequestTypeIn = 0xA1;
constexpr uint8_t kRequestTypeOut = 0x21;
constexpr uint8_t kGetDeviceStatus = 0x67;
constexpr uint8_t kCancelRequest = 0x64;
constexpr uint8_t kDeviceResetRequest = 0x66;

constexpr unsigned kStatusTimeoutMs = 3000;
constexpr unsigned kClassRequestTimeoutMs = 2500;
constexpr unsigned kCommandTimeoutMs = 6000;
// A container's first read may wait 8 seconds, its later reads 20 seconds each, and a command must
// go out within 6 seconds.
constexpr unsigned kFirstReadTimeoutMs = 8000;
constexpr unsigned kFurtherReadTimeoutMs = 20000;
// A container starts with one read of up to 4 KiB, then continues in pieces of up to 64 KiB, at
// most 8192 of them.
constexpr size_t kFirstReadSize = 4096;
constexpr size_t kFurtherReadSize = 65536;
constexpr size_t kMaxFurtherReads = 8192;
constexpr auto kRecoveryPause = std::chrono::milliseconds(400);
constexpr size_t kMinFileSize = 14;

constexpr uint8_t kTransferTypeBulk = 2;

Error watch_access_denied() {
    return make_error("no permission to open the watch over USB. " + std::string(kUsbAccessAdvice));
}

// Opens the device only to read its product string, and the handle closes on return. A failed
// open, a zero string index, a failed read or text that is not UTF-8 all give the default name.
std::string product_name(UsbDevice& device, const UsbDeviceDescriptor& descriptor) {
    auto handle = device.open();
    if (!handle || descriptor.product_string_index == 0) return std::string(kDefaultWatchName);
    uint8_t buffer[255] = {};
    const int length =
        (*handle)->ascii_string_descriptor(descriptor.product_string_index, buffer, sizeof buffer);
    if (length < 0) return std::string(kDefaultWatchName);
    std::string name(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    if (!text::is_valid_utf8(name)) return std::string(kDefaultWatchName);
    return name;
}

struct DataInterface {
    uint8_t number = 0;
    uint8_t ep_in = 0;
    uint8_t ep_out = 0;
};

// The first alternate setting with a bulk IN and a bulk OUT endpoint (the last of each kind).
std::optional<DataInterface> find_data_interface(const UsbConfigDescriptor& config) {
    for (const UsbInterface& interface : config.interfaces) {
        for (const UsbAltSetting& alt : interface.alt_settings) {
            std::optional<uint8_t> in;
            std::optional<uint8_t> out;
            for (const UsbEndpoint& endpoint : alt.endpoints) {
                // The low two attribute bits give the transfer type, so interrupt and isochronous
                // endpoints are skipped.
                if ((endpoint.attributes & 3) != kTransferTypeBulk) continue;
                // Bit 0x80 of the address marks an IN endpoint.
                if (endpoint.address & 0x80) {
                    in = endpoint.address;
                } else {
                    out = endpoint.address;
                }
            }
            if (in && out) return DataInterface{alt.interface_number, *in, *out};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<WatchEntry> list_watches() {
    return list_watches(libusb_transport());
}

// A failed device list gives an empty result, and devices whose descriptor cannot be read are
// skipped.
std::vector<WatchEntry> list_watches(UsbTransport& transport) {
    auto devices = transport.devices();
    if (!devices) return {};
    std::vector<WatchEntry> watches;
    for (auto& device : *devices) {
        auto descriptor = device->device_descriptor();
        if (!descriptor || descriptor->vendor_id != kGarminVendorId) continue;
        watches.push_back(
            {device->bus_number(), device->device_address(), product_name(*device, *descriptor)});
    }
    return watches;
}

Result<GarminWatch> GarminWatch::open(uint8_t bus, uint8_t address) {
    return open(libusb_transport(), bus, address);
}

Result<GarminWatch> GarminWatch::open(UsbTransport& transport, uint8_t bus, uint8_t address) {
    auto devices = transport.devices();
    if (!devices) return devices.error();

    UsbDevice* chosen = nullptr;
    std::vector<UsbDevice*> candidates;
    // An exact bus-and-address match wins. Garmin devices seen earlier are fallbacks, used only
    // when nothing matches, and by then every device has been seen. Example: one watch replugged
    // at a new address still opens, while two Garmin devices and a stale address give an error
    // naming 2.
    for (auto& device : *devices) {
        if (device->bus_number() == bus && device->device_address() == address) {
            chosen = device.get();
            break;
        }
        auto descriptor = device->device_descriptor();
        if (descriptor && descriptor->vendor_id == kGarminVendorId)
            candidates.push_back(device.get());
    }
    if (!chosen) {
        if (candidates.empty()) {
            return make_error("no Garmin watch found on USB — is it plugged in and in MTP mode?");
        }
        if (candidates.size() > 1) {
            return make_error(std::to_string(candidates.size()) +
                              " Garmin devices are plugged in — unplug the others and scan again");
        }
        chosen = candidates.front();
    }

    auto descriptor = chosen->device_descriptor();
    if (!descriptor) return descriptor.error();
    auto config = chosen->active_config_descriptor();
    // Without an active configuration, configuration 0 is used.
    if (!config) config = chosen->config_descriptor(0);
    if (!config) return config.error();
    const auto data = find_data_interface(*config);
    if (!data) return make_error("this device has no data interface we can read");

    auto open_failed = [](const std::string& why) {
        return make_error("could not open the watch's USB interface (" + why +
                          ") — close Garmin Express/other apps using it");
    };
    // Result keeps only a message, so a denied open is recognised by comparing it with the
    // access-denied text.
    const std::string access_denied = usb_error_text(kUsbErrorAccess);
    auto handle = chosen->open();
    if (!handle && handle.message() == access_denied) return watch_access_denied();
    if (!handle) return open_failed(handle.message());
    const int claimed = (*handle)->claim_interface(data->number);
    if (claimed == kUsbErrorAccess) return watch_access_denied();
    if (claimed < 0) return open_failed(usb_error_text(claimed));

    // The constructor records the interface as claimed, so the destructor releases it even without
    // close. A failed status check triggers recovery, yet open still succeeds.
    GarminWatch watch(std::move(*handle), data->number, data->ep_in, data->ep_out);
    if (!watch.status_ok()) watch.mtp_recover();
    return watch;
}

GarminWatch::GarminWatch(std::unique_ptr<UsbHandle> handle, uint8_t interface_number, uint8_t ep_in,
                         uint8_t ep_out)
    : handle_(std::move(handle)),
      claimed_{interface_number},
      interface_(interface_number),
      ep_in_(ep_in),
      ep_out_(ep_out) {}

GarminWatch::GarminWatch(GarminWatch&& other) noexcept
    : handle_(std::move(other.handle_)),
      claimed_(std::exchange(other.claimed_, {})),
      transaction_id_(other.transaction_id_),
      storage_id_(other.storage_id_),
      interface_(other.interface_),
      ep_in_(other.ep_in_),
      ep_out_(other.ep_out_) {}

GarminWatch& GarminWatch::operator=(GarminWatch&& other) noexcept {
    if (this != &other) {
        // Interfaces claimed on the current handle are released before that handle is replaced and
        // closed.
        release_claimed();
        handle_ = std::move(other.handle_);
        claimed_ = std::exchange(other.claimed_, {});
        transaction_id_ = other.transaction_id_;
        storage_id_ = other.storage_id_;
        interface_ = other.interface_;
        ep_in_ = other.ep_in_;
        ep_out_ = other.ep_out_;
    }
    return *this;
}

GarminWatch::~GarminWatch() {
    release_claimed();
}

void GarminWatch::release_claimed() {
    if (handle_) {
        for (uint8_t number : claimed_) handle_->release_interface(number);
    }
    claimed_.clear();
}

Result<size_t> GarminWatch::bulk(uint8_t endpoint, uint8_t* data, size_t length,
                                 unsigned timeout_ms) {
    const BulkResult result = handle_->bulk_transfer(endpoint, data, length, timeout_ms);
    // Status 0 may report zero bytes, as for a zero-length packet; read_container relies on seeing
    // that.
    if (result.status == 0) return result.transferred;
    const bool partial = result.status == kUsbErrorTimeout || result.status == kUsbErrorInterrupted;
    // A timeout or interrupt after some bytes arrived counts as a short success; with nothing
    // moved, it is an error.
    if (partial && result.transferred > 0) return result.transferred;
    return make_error(usb_error_text(result.status));
}

bool GarminWatch::status_ok() {
    uint8_t status[64] = {};
    const int length = handle_->control_transfer(kRequestTypeIn, kGetDeviceStatus, 0, interface_,
                                                 status, sizeof status, kStatusTimeoutMs);
    // The response code sits in bytes 2–3 of the status data.
    return length >= 4 && read_u16(status, 2) == kPtpResponseOk;
}

void GarminWatch::mtp_recover() {
    // The payload is the cancellation code, then the transaction id, both little-endian: for id 7
    // it is 01 40 07 00 00 00. Because ptp raises the id before sending, this names the last
    // transaction started.
    uint8_t cancel[6] = {static_cast<uint8_t>(kCancellationCode),
                         static_cast<uint8_t>(kCancellationCode >> 8)};
    for (int i = 0; i < 4; ++i) cancel[2 + i] = static_cast<uint8_t>(transaction_id_ >> (8 * i));
    handle_->control_transfer(kRequestTypeOut, kCancelRequest, 0, interface_, cancel, sizeof cancel,
                              kClassRequestTimeoutMs);
    handle_->control_transfer(kRequestTypeOut, kDeviceResetRequest, 0, interface_, nullptr, 0,
                              kClassRequestTimeoutMs);
    std::this_thread::sleep_for(kRecoveryPause);
    status_ok();
}

Result<PtpReply> GarminWatch::ptp(uint16_t code, std::span<const uint32_t> parameters) {
    // The id is raised before sending, so the first transaction uses 1, and a failed send still
    // uses up its id.
    ++transaction_id_;
    std::vector<uint8_t> command = command_container(code, transaction_id_, parameters);
    auto sent = bulk(ep_out_, command.data(), command.size(), kCommandTimeoutMs);
    if (!sent) return sent.error();

    auto first = read_container();
    if (!first) return first.error();
    // A first container that is not data is taken as the response, giving a reply with no data.
    if (first->type != kContainerData) return PtpReply{first->code, std::nullopt};
    auto response = read_container();
    if (!response) return response.error();
    return PtpReply{response->code, std::move(first->payload)};
}

Result<PtpContainer> GarminWatch::read_container() {
    std::vector<uint8_t> bytes(kFirstReadSize);
    auto first = bulk(ep_in_, bytes.data(), bytes.size(), kFirstReadTimeoutMs);
    // A data phase that ends exactly on a packet boundary is closed by a
    // zero-length packet. When the reads of that phase took exactly its bytes,
    // the packet is still waiting and arrives here, before the next container.
    if (first && *first == 0) first = bulk(ep_in_, bytes.data(), bytes.size(), kFirstReadTimeoutMs);
    if (!first) return first.error();
    bytes.resize(*first);
    if (bytes.size() < kContainerHeaderSize) return make_error("short PTP container");
    // The first four bytes declare the whole container length, header included.
    const uint32_t declared = read_u32(bytes, 0);
    if (declared > kMaxContainerLength) return make_error("implausible PTP length — out of phase");

    // Example: a 100,000-byte container whose first read brings 4,096 bytes needs reads of 65,536
    // and then 30,368. A read of 0 bytes ends the loop early, and the payload is then shorter than
    // declared.
    for (size_t reads = 0; bytes.size() < declared && reads < kMaxFurtherReads; ++reads) {
        const size_t wanted = std::min<size_t>(declared - bytes.size(), kFurtherReadSize);
        const size_t before = bytes.size();
        bytes.resize(before + wanted);
        auto got = bulk(ep_in_, bytes.data() + before, wanted, kFurtherReadTimeoutMs);
        if (!got) return got.error();
        // Capping at the requested count keeps the buffer within the declared length.
        bytes.resize(before + std::min(*got, wanted));
        if (*got == 0) break;
    }

    PtpContainer container;
    container.type = read_u16(bytes, 4);
    container.code = read_u16(bytes, 6);
    container.payload.assign(bytes.begin() + kContainerHeaderSize, bytes.end());
    return container;
}

Result<std::optional<ObjectInfo>> GarminWatch::info(uint32_t handle) {
    auto reply = ptp(kOpGetObjectInfo, {handle});
    if (!reply) return reply.error();
    // No data phase gives an empty optional, and so does a dataset too short to decode.
    if (!reply->data) return std::optional<ObjectInfo>();
    return decode_object_info(*reply->data);
}

Result<std::vector<uint32_t>> GarminWatch::children(uint32_t parent) {
    // Uses the storage id set by set_storage_id, which is 0 until then.
    auto reply = ptp(kOpGetObjectHandles, {storage_id_, 0, parent});
    if (!reply) return reply.error();
    if (!reply->data) return std::vector<uint32_t>();
    return u32_array(*reply->data);
}

Result<std::vector<uint8_t>> GarminWatch::download_file(uint32_t handle) {
    auto reply = ptp(kOpGetObject, {handle});
    if (!reply) {
        // A failed transfer can leave the stream mid-container, so recovery runs before the error
        // is returned.
        mtp_recover();
        return reply.error();
    }
    // No data phase, or fewer than 14 bytes, is reported as an empty file.
    if (!reply->data || reply->data->size() < kMinFileSize) return make_error("empty file");
    return std::move(*reply->data);
}

void GarminWatch::close() {
    (void)ptp(kOpCloseSession, {});
    if (claimed_.erase(interface_) > 0) handle_->release_interface(interface_);
}

}  // namespace qvl::garmin

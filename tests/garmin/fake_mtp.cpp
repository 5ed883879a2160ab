/*
 * Simulates an MTP watch on a USB bus for tests. FakeUsbBus::devices wraps each shared FakeDevice
 * in a FakeUsbDevice, and opening one returns a FakeHandle that logs every call on the FakeDevice
 * and honours its error knobs. on_command parses each bulk write as a PTP command and pushes data
 * and response containers onto in_queue. Bulk reads then drain that queue through on_read, so a
 * reply exists only after its command was written. Objects, storages and fault switches are shared
 * state that tests set before the calls run.
 */
#include "garmin/fake_mtp.h"

#include <algorithm>
#include <cstring>

#include "garmin/ptp.h"

namespace qvl::testing {
namespace {

using garmin::BulkResult;
using garmin::UsbConfigDescriptor;
using garmin::UsbDeviceDescriptor;
using garmin::UsbHandle;

constexpr uint16_t kInvalidObjectHandle = 0x2009;
constexpr uint16_t kOperationNotSupported = 0x2005;
constexpr uint16_t kFormatUndefined = 0x3000;

// Little-endian writers, low byte first, as PTP containers and datasets use.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a PTP string: a count byte that includes the null, then UTF-16 units, then a zero unit.
// u"GARMIN" becomes 7, twelve text bytes and two zero bytes, 15 in all; an empty string is the
// single byte 0.
void put_string(std::vector<uint8_t>& out, const std::u16string& text) {
    if (text.empty()) {
        out.push_back(0);
        return;
    }
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    for (char16_t unit : text) put_u16(out, unit);
    put_u16(out, 0);
}

// The 12-byte header holds the total length, type, code and transaction id, so an empty response
// is exactly 12 bytes.
std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t transaction_id,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    put_u32(out, static_cast<uint32_t>(12 + payload.size()));
    put_u16(out, type);
    put_u16(out, code);
    put_u32(out, transaction_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Storage, format, protection and size fill the first 12 bytes, then zero padding runs to offset
// 38, followed by parent, association fields and strings. A folder reports kFormatAssociation with
// association type 1.
std::vector<uint8_t> object_info(const FakeObject& object, uint32_t storage) {
    std::vector<uint8_t> out;
    put_u32(out, storage);
    put_u16(out, object.folder ? garmin::kFormatAssociation : kFormatUndefined);
    put_u16(out, 0);  // protection status
    // A set size overrides the byte count, letting a test claim a large file without storing its
    // bytes.
    put_u32(out, object.size.value_or(static_cast<uint32_t>(object.bytes.size())));
    out.resize(38, 0);  // thumbnail and image fields
    put_u32(out, object.parent);
    put_u16(out, object.folder ? 1 : 0);  // association type
    put_u32(out, 0);                      // association description
    put_u32(out, 0);                      // sequence number
    put_string(out, object.name);
    put_string(out, u"20240101T120000");  // capture date
    put_string(out, u"20240101T120000");  // modification date
    put_string(out, u"");                 // keywords
    return out;
}

// Counts one open in the constructor and one close in the destructor on the shared device, so
// tests can compare the two.
class FakeHandle : public UsbHandle {
public:
    explicit FakeHandle(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {
        ++device_->opened;
    }
    ~FakeHandle() override { ++device_->closed; }

    int claim_interface(uint8_t number) override {
        if (device_->claim_error) return device_->claim_error;
        device_->claimed.push_back(number);
        return 0;
    }
    int release_interface(uint8_t number) override {
        device_->released.push_back(number);
        return 0;
    }
    // The buffer is copied into the log only when bit 7 of request_type is clear, meaning the host
    // sends it.
    int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeout_ms) override {
        ControlCall call{request_type, request, value, index, {}, length, timeout_ms};
        if (!(request_type & 0x80) && data) call.data.assign(data, data + length);
        device_->controls.push_back(call);
        // Only a 0xA1 request 0x67 returns data: status_error if set, else as much of status_reply
        // as fits. Every other request reports the full length as transferred.
        if (request_type == 0xA1 && request == 0x67) {
            if (device_->status_error) return device_->status_error;
            const size_t n = std::min<size_t>(length, device_->status_reply.size());
            if (n > 0) std::memcpy(data, device_->status_reply.data(), n);
            return static_cast<int>(n);
        }
        return length;
    }
    // Endpoints with bit 7 set read from in_queue. A write is logged before out_error is checked,
    // so a failed write is recorded but never reaches on_command.
    BulkResult bulk_transfer(uint8_t endpoint, uint8_t* data, size_t length,
                             unsigned timeout_ms) override {
        if (endpoint & 0x80) {
            device_->bulk_reads.push_back({endpoint, length, timeout_ms});
            return device_->on_read(data, length);
        }
        device_->bulk_writes.push_back({endpoint, length, timeout_ms});
        if (device_->out_error) return {device_->out_error, 0};
        device_->on_command(data, length);
        return {0, length};
    }
    // Indexes other than product_string_index get -9; the name is truncated to length and no
    // terminator is added.
    int ascii_string_descriptor(uint8_t index, uint8_t* data, size_t length) override {
        if (device_->string_error) return device_->string_error;
        if (index != device_->product_string_index) return -9;
        const size_t n = std::min(length, device_->product_name.size());
        std::memcpy(data, device_->product_name.data(), n);
        return static_cast<int>(n);
    }

private:
    std::shared_ptr<FakeDevice> device_;
};

// Each query fails through its own error knob, converted by usb_error_text; both config queries
// return the same config.
class FakeUsbDevice : public garmin::UsbDevice {
public:
    explicit FakeUsbDevice(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
    uint8_t bus_number() const override { return device_->bus; }
    uint8_t device_address() const override { return device_->address; }
    Result<UsbDeviceDescriptor> device_descriptor() const override {
        if (device_->descriptor_error) {
            return make_error(garmin::usb_error_text(device_->descriptor_error));
        }
        return UsbDeviceDescriptor{device_->vendor_id, device_->product_id,
                                   device_->product_string_index};
    }
    Result<UsbConfigDescriptor> active_config_descriptor() const override {
        if (device_->active_config_error) {
            return make_error(garmin::usb_error_text(device_->active_config_error));
        }
        return device_->config;
    }
    Result<UsbConfigDescriptor> config_descriptor(uint8_t) const override {
        if (device_->config_error) return make_error(garmin::usb_error_text(device_->config_error));
        return device_->config;
    }
    Result<std::unique_ptr<UsbHandle>> open() override {
        if (device_->open_error) return make_error(garmin::usb_error_text(device_->open_error));
        // The handle shares device_, so its logging outlives this wrapper.
        return std::unique_ptr<UsbHandle>(std::make_unique<FakeHandle>(device_));
    }

private:
    std::shared_ptr<FakeDevice> device_;
};

}  // namespace

// One interface whose single entry is numbered 0, with endpoints 0x83 and 0x81 (bit 7 set) and
// 0x02.
UsbConfigDescriptor FakeDevice::mtp_config() {
    UsbConfigDescriptor config;
    config.interfaces.push_back({{{0, {{0x83, 3}, {0x81, 2}, {0x02, 2}}}}});
    return config;
}

// Duplicate handles are not rejected, and on_command's lookup takes the first match. size stays
// unset, so object info reports the byte count.
void FakeDevice::add_folder(uint32_t handle, uint32_t parent, std::u16string name) {
    objects.push_back({handle, parent, std::move(name), true, {}, std::nullopt});
}

void FakeDevice::add_file(uint32_t handle, uint32_t parent, std::u16string name,
                          std::vector<uint8_t> bytes) {
    objects.push_back({handle, parent, std::move(name), false, std::move(bytes), std::nullopt});
}

// Reads the code at offset 6, the transaction id at 8 and each complete 4-byte parameter from 12,
// ignoring any trailing partial word. The call is logged before the silence checks, so silenced
// commands still appear.
void FakeDevice::on_command(const uint8_t* data, size_t length) {
    std::span<const uint8_t> bytes(data, length);
    CommandCall call;
    call.code = garmin::read_u16(bytes, 6);
    call.transaction_id = garmin::read_u32(bytes, 8);
    for (size_t at = 12; at + 4 <= length; at += 4)
        call.parameters.push_back(garmin::read_u32(bytes, at));
    commands.push_back(call);
    if (silent_ops.count(call.code)) return;
    // silent_calls matches on the code together with the first parameter, so other handles still
    // get answers.
    if (!call.parameters.empty() && silent_calls.count({call.code, call.parameters[0]})) return;

    const uint32_t tid = call.transaction_id;
    // Missing parameters read as 0.
    auto param = [&](size_t i) { return i < call.parameters.size() ? call.parameters[i] : 0; };
    auto find = [&](uint32_t handle) -> const FakeObject* {
        for (const FakeObject& object : objects) {
            if (object.handle == handle) return &object;
        }
        return nullptr;
    };

    std::optional<std::vector<uint8_t>> payload;
    uint16_t response = garmin::kPtpResponseOk;
    switch (call.code) {
        // Session open and close get only an OK response.
        case garmin::kOpOpenSession:
        case garmin::kOpCloseSession:
            break;
        case garmin::kOpGetStorageIds: {
            payload.emplace();
            put_u32(*payload, static_cast<uint32_t>(storages.size()));
            for (uint32_t id : storages) put_u32(*payload, id);
            break;
        }
        case garmin::kOpGetObjectHandles: {
            std::vector<uint32_t> found;
            for (const FakeObject& object : objects) {
                // Only the parent parameter filters; the storage and format parameters are
                // ignored.
                if (object.parent == param(2)) found.push_back(object.handle);
            }
            payload.emplace();
            put_u32(*payload, static_cast<uint32_t>(found.size()));
            for (uint32_t handle : found) put_u32(*payload, handle);
            break;
        }
        case garmin::kOpGetObjectInfo:
        case garmin::kOpGetObject:
        case garmin::kOpGetPartialObject: {
            const FakeObject* object = find(param(0));
            // An unknown handle gets kInvalidObjectHandle and no data container.
            if (!object) {
                response = kInvalidObjectHandle;
                break;
            }
            if (call.code == garmin::kOpGetObjectInfo) {
                payload = object_info(*object, storages.empty() ? 0 : storages.front());
            } else if (call.code == garmin::kOpGetObject) {
                payload = object->bytes;
            } else {
                // Clamps the offset and the end to the file: for 10,000 bytes, offset 0 and length
                // 4096 give bytes 0 to 4096, and an offset past the end gives an empty payload.
                const size_t from = std::min<size_t>(param(1), object->bytes.size());
                const size_t to = std::min<size_t>(from + param(2), object->bytes.size());
                payload.emplace(object->bytes.begin() + static_cast<ptrdiff_t>(from),
                                object->bytes.begin() + static_cast<ptrdiff_t>(to));
            }
            break;
        }
        default:
            // Any other operation gets kOperationNotSupported.
            response = kOperationNotSupported;
            break;
    }
    // Dropping the payload here keeps the response code, giving a bare response with no data
    // phase.
    if (no_data_ops.count(call.code)) payload.reset();

    // Both malformed replies are one-shot: each switch clears itself and queues no response, so
    // only one command is affected.
    if (short_reply) {
        short_reply = false;
        // Eleven bytes is one short of a container header.
        in_queue.push_back({std::vector<uint8_t>(11, 0)});
        return;
    }
    if (implausible_reply) {
        implausible_reply = false;
        std::vector<uint8_t> head = container(garmin::kContainerData, call.code, tid, {});
        // The length field claims one byte over kMaxContainerLength, while only the 12-byte header
        // is queued.
        const uint32_t too_long = garmin::kMaxContainerLength + 1;
        std::memcpy(head.data(), &too_long, 4);
        in_queue.push_back({head});
        return;
    }
    // A normal reply is the data container, if there is one, then the response, each passed
    // through send.
    if (payload) send(container(garmin::kContainerData, call.code, tid, *payload));
    send(container(garmin::kContainerResponse, response, tid, {}));
}

// When zero_length_packets is set and the container length is a multiple of max_packet_size, an
// empty flagged entry follows it. With a packet size of 64, a 64-byte container gets one; a
// 12-byte response does not.
void FakeDevice::send(std::vector<uint8_t> bytes) {
    const bool on_boundary = bytes.size() % max_packet_size == 0;
    in_queue.push_back({std::move(bytes)});
    if (zero_length_packets && on_boundary) in_queue.push_back({{}, 0, true});
}

// An empty queue reads as kUsbErrorTimeout, and a read shorter than the front entry leaves the
// rest for the next read. A read that exactly fills length leaves a following zero-length packet
// in place, so the next read returns 0 bytes.
BulkResult FakeDevice::on_read(uint8_t* data, size_t length) {
    if (in_queue.empty()) return {garmin::kUsbErrorTimeout, 0};
    InTransfer& front = in_queue.front();
    const size_t n = std::min(length, front.bytes.size());
    if (n > 0) std::memcpy(data, front.bytes.data(), n);
    const int status = front.status;
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(n));
    if (front.bytes.empty()) {
        const bool was_packet = front.zero_length_packet;
        in_queue.pop_front();
        // The read wanted more: the zero-length packet behind ends it.
        if (!was_packet && n < length && !in_queue.empty() && in_queue.front().zero_length_packet) {
            in_queue.pop_front();
        }
    }
    return {status, n};
}

// Devices are held by shared pointer, so the test, the wrappers and the open handles all act on
// one state.
std::shared_ptr<FakeDevice> FakeUsbBus::add(uint8_t bus, uint8_t address, uint16_t vendor_id) {
    auto device = std::make_shared<FakeDevice>();
    device->bus = bus;
    device->address = address;
    device->vendor_id = vendor_id;
    devices_on_bus.push_back(device);
    return device;
}

// Each call makes fresh wrappers over the same devices, in the order they were added.
Result<std::vector<std::unique_ptr<garmin::UsbDevice>>> FakeUsbBus::devices() {
    if (list_error) return make_error(garmin::usb_error_text(list_error));
    std::vector<std::unique_ptr<garmin::UsbDevice>> out;
    for (const auto& device : devices_on_bus)
        out.push_back(std::make_unique<FakeUsbDevice>(device));
    return out;
}

}  // namespace qvl::testing

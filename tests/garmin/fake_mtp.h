// A scripted USB bus for tests: devices with descriptors, and an MTP device
// that answers PTP transactions from storage, folders and files in memory.
// Every call is logged; misbehaviour is switched on per test.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "garmin/usb_transport.h"

namespace qvl::testing {

struct FakeObject {
    uint32_t handle = 0;
    uint32_t parent = 0xFFFFFFFF;  // the root of the storage
    std::u16string name;
    bool folder = false;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> size;  // ObjectCompressedSize when it differs from bytes.size()
};

struct ControlCall {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;  // what the host sent (host to device)
    size_t length = 0;
    unsigned timeout_ms = 0;
};

struct BulkCall {
    uint8_t endpoint = 0;
    size_t length = 0;
    unsigned timeout_ms = 0;
};

struct CommandCall {
    uint16_t code = 0;
    uint32_t transaction_id = 0;
    std::vector<uint32_t> parameters;
};

// One bulk IN transfer as the device delivers it.
struct InTransfer {
    std::vector<uint8_t> bytes;
    int status = 0;  // e.g. a time-out after moving `bytes`
    // A zero-length packet: it ends a read that asked for more than the
    // transfer before it held, and otherwise is a read of 0 bytes of its own.
    bool zero_length_packet = false;
};

struct FakeDevice {
    // Identity and descriptors.
    uint8_t bus = 1;
    uint8_t address = 5;
    uint16_t vendor_id = 0x091E;
    uint16_t product_id = 0x4F42;
    uint8_t product_string_index = 2;
    std::string product_name = "Descent Mk3";
    int descriptor_error = 0;
    int active_config_error = 0;
    int config_error = 0;
    garmin::UsbConfigDescriptor config = mtp_config();
    int open_error = 0;
    int claim_error = 0;
    int string_error = 0;

    // Get Device Status answer (the 64-byte buffer's first bytes) or its error.
    std::vector<uint8_t> status_reply = {4, 0, 0x01, 0x20};
    int status_error = 0;

    // MTP content.
    std::vector<uint32_t> storages = {0x00010001};
    std::vector<FakeObject> objects;

    // Misbehaviour.
    std::set<uint16_t> silent_ops;   // operations that get no answer at all (reads time out)
    std::set<uint16_t> no_data_ops;  // operations answered without a data phase
    std::set<std::pair<uint16_t, uint32_t>> silent_calls;  // (operation, first parameter)
    bool short_reply = false;                              // the next answer is an 11-byte transfer
    bool implausible_reply = false;  // the next answer declares 64 MiB + 1 bytes
    int out_error = 0;               // every command transfer fails with this

    // Like a real MTP device: a container whose length is a multiple of the
    // bulk IN endpoint's packet size is followed by a zero-length packet.
    bool zero_length_packets = false;
    size_t max_packet_size = 512;

    // Scripted IN transfers, delivered before any generated answer.
    std::deque<InTransfer> in_queue;

    // Logs.
    std::vector<ControlCall> controls;
    std::vector<BulkCall> bulk_reads;
    std::vector<BulkCall> bulk_writes;
    std::vector<CommandCall> commands;
    std::vector<uint8_t> claimed;
    std::vector<uint8_t> released;
    int opened = 0;
    int closed = 0;

    // Interface 0: interrupt IN 0x83, bulk IN 0x81, bulk OUT 0x02.
    static garmin::UsbConfigDescriptor mtp_config();

    void add_folder(uint32_t handle, uint32_t parent, std::u16string name);
    void add_file(uint32_t handle, uint32_t parent, std::u16string name,
                  std::vector<uint8_t> bytes);

    // Used by the fake handle.
    void on_command(const uint8_t* data, size_t length);
    garmin::BulkResult on_read(uint8_t* data, size_t length);
    // Queues one container as a bulk IN transfer.
    void send(std::vector<uint8_t> bytes);
};

class FakeUsbBus : public garmin::UsbTransport {
public:
    std::shared_ptr<FakeDevice> add(uint8_t bus, uint8_t address, uint16_t vendor_id = 0x091E);
    Result<std::vector<std::unique_ptr<garmin::UsbDevice>>> devices() override;

    std::vector<std::shared_ptr<FakeDevice>> devices_on_bus;
    int list_error = 0;
};

}  // namespace qvl::testing

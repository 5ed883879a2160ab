// A simulated dive computer for tests: it holds a scripted list of dives and
// answers the stand-in driver's protocol (qvl_standin/wire.h) over a
// pseudo-terminal, as a USB HID device or as a Bluetooth LE byte pipe.
//
//   qvl::dcsim::Script script;
//   script.serial = 4711;
//   script.dives.push_back({.year = 2024, .month = 5, .day = 1, .hour = 9,
//                           .timezone = 3600, .divetime_s = 1800, .maxdepth_m = 18.5,
//                           .records = {time_ms(0), depth_m(0.0), time_ms(10000), depth_m(3.2)}});
//   auto device = std::make_shared<qvl::dcsim::Device>(script);
//
//   qvl::dcsim::PtyDevice pty(device);        // serial: dc_serial_open(&s, ctx, pty.path())
//   qvl::dcsim::ScopedHidDevices hid({{0x1209, 0x5151, qvl::dcsim::hid_endpoint(device)}});
//                                             // USB HID: listed by dc_usbhid_iterator_new
//   qvl::dcsim::BlePipe pipe(device);         // BLE: pipe.write(bytes), pipe.next_chunk(ms)
//
// The stand-in's descriptors accept any of these roads; "Simulated Serial One"
// (model 1, serial) and "Simulated HID Two" (model 2, USB HID 1209:5151) fit.
#pragma once

#include <libdivecomputer/context.h>
#include <libdivecomputer/iostream.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qvl_standin/control.h"
#include "qvl_standin/wire.h"

namespace qvl::dcsim {

using Bytes = std::vector<std::uint8_t>;
using Record = qvl_standin::dive::Record;

// Sample records, stored and delivered in the order given, so a temperature or
// heart rate may come before the time or depth it belongs to.
Record time_ms(unsigned int ms);                     // DC_SAMPLE_TIME
Record depth_m(double metres);                       // DC_SAMPLE_DEPTH (NaN and huge allowed)
Record temperature_c(double celsius);                // DC_SAMPLE_TEMPERATURE
Record heartbeat_bpm(unsigned int bpm);              // DC_SAMPLE_HEARTBEAT
Record pressure_bar(unsigned int tank, double bar);  // DC_SAMPLE_PRESSURE (a kind the core ignores)
Record bearing_deg(unsigned int degrees);            // DC_SAMPLE_BEARING (likewise)

struct Dive {
    int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::optional<int> timezone{};  // seconds east of UTC; none: DC_TIMEZONE_NONE
    unsigned int divetime_s = 0;
    double maxdepth_m = 0.0;
    std::vector<Record> records{};
    // The fingerprint delivered with the dive (at most 255 bytes; may be empty).
    // None: the 7 date bytes of the encoded dive (year low, year high, month,
    // day, hour, minute, second).
    std::optional<Bytes> fingerprint{};
    // Bytes to deliver instead of the encoded dive, e.g. malformed ones.
    std::optional<Bytes> raw{};
};

// The bytes the device delivers for a dive, and its fingerprint.
Bytes encode(const Dive& dive);
Bytes fingerprint_of(const Dive& dive);

struct Script {
    unsigned int model = 1;
    unsigned int firmware = 100;
    unsigned int serial = 12345;
    std::vector<Dive> dives;  // oldest first; dives are delivered newest first
};

enum class Fault {
    kNone,
    kSilent,        // the request gets no reply
    kCorruptFrame,  // the reply has a wrong checksum
    kDropMidRead,   // half the reply is sent, then the device is gone for good
};

// Requests are numbered from 0 in the order the device receives them: with the
// stand-in driver, 0 is the hello of dc_device_open, 1 the dive list at the
// start of dc_device_foreach, then one read per 256 bytes of each dive.
inline constexpr unsigned int kHelloRequest = 0;
inline constexpr unsigned int kListRequest = 1;
inline constexpr unsigned int kFirstReadRequest = 2;

// The device's side of the protocol. Thread-safe.
class Device {
public:
    explicit Device(Script script);

    // From request number `from` on (or for that request alone when once),
    // misbehave as fault says. Replaces any earlier fault.
    void misbehave(Fault fault, unsigned int from = 0, bool once = false);

    // Bytes the host sends; replies are queued at once.
    void host_write(std::span<const std::uint8_t> bytes);

    // Up to size queued device bytes, waiting at most timeout_ms (negative:
    // forever) for the first one. Answers 0 bytes on time-out; *gone becomes
    // true once the device has dropped and its last bytes are read.
    std::size_t read(std::uint8_t* data, std::size_t size, int timeout_ms, bool* gone);

    unsigned int requests_received() const;

private:
    Bytes reply_to(const qvl_standin::wire::Frame& request) const;

    const Script script_;
    std::vector<Bytes> dives_;
    std::vector<Bytes> fingerprints_;
    qvl_standin::wire::FrameAssembler assembler_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> output_;
    Fault fault_ = Fault::kNone;
    unsigned int fault_from_ = 0;
    bool fault_once_ = false;
    unsigned int requests_ = 0;
    bool dropped_ = false;
};

// Serves a device on a new pseudo-terminal until destroyed. A drop closes the
// terminal, so the host's reads fail.
class PtyDevice {
public:
    explicit PtyDevice(std::shared_ptr<Device> device);
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // The terminal to pass to dc_serial_open; empty if the terminal could not be made.
    const std::string& path() const { return path_; }

    // Writes the device's bytes in pieces of at most this many bytes, with a
    // short pause between them, so the host sees partial reads (0: at once).
    void set_write_chunk(std::size_t bytes) { chunk_ = bytes; }

private:
    void serve();
    bool send(const std::uint8_t* data, std::size_t size);

    std::shared_ptr<Device> device_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    std::atomic<std::size_t> chunk_{0};
    std::thread thread_;
};

// A USB HID endpoint playing the device, for qvl_standin::set_hid_devices.
std::shared_ptr<qvl_standin::HidEndpoint> hid_endpoint(std::shared_ptr<Device> device);

// Installs simulated HID devices for the lifetime of the object.
class ScopedHidDevices {
public:
    explicit ScopedHidDevices(std::vector<qvl_standin::HidDevice> devices);
    ~ScopedHidDevices();
    ScopedHidDevices(const ScopedHidDevices&) = delete;
    ScopedHidDevices& operator=(const ScopedHidDevices&) = delete;
};

// The device as a Bluetooth LE peripheral's byte pipe: writes to its
// characteristic go in, notifications of at most 20 bytes come out.
class BlePipe {
public:
    static constexpr std::size_t kChunk = 20;

    explicit BlePipe(std::shared_ptr<Device> device) : device_(std::move(device)) {}

    void write(std::span<const std::uint8_t> bytes) { device_->host_write(bytes); }

    // The next notification, waiting at most timeout_ms; none on time-out or
    // once the device has dropped (then disconnected() is true).
    std::optional<Bytes> next_chunk(int timeout_ms);
    bool disconnected() const { return gone_; }

private:
    std::shared_ptr<Device> device_;
    std::atomic<bool> gone_{false};
};

// A libdivecomputer BLE stream (dc_custom_open) straight onto a pipe, for tests
// that leave the Bluetooth layer out: each read answers one notification.
// The pipe must outlive the stream.
dc_status_t open_ble_stream(BlePipe& pipe, dc_context_t* context, dc_iostream_t** stream);

// Sets the stand-in driver's reply time-out and retries, restoring the
// defaults (1000 ms, 2 retries) on destruction.
class ScopedProtocolTiming {
public:
    ScopedProtocolTiming(int timeout_ms, unsigned int retries);
    ~ScopedProtocolTiming();
    ScopedProtocolTiming(const ScopedProtocolTiming&) = delete;
    ScopedProtocolTiming& operator=(const ScopedProtocolTiming&) = delete;
};

}  // namespace qvl::dcsim

// The simulated device as a USB HID endpoint and as a Bluetooth LE pipe.
#include <libdivecomputer/custom.h>

#include "dcsim/dcsim.h"

namespace qvl::dcsim {

namespace {

class DeviceEndpoint : public qvl_standin::HidEndpoint {
public:
    explicit DeviceEndpoint(std::shared_ptr<Device> device) : device_(std::move(device)) {}

    // Writes always report success, because host_write hands back no status to pass on.
    dc_status_t write(const unsigned char* data, std::size_t size) override {
        device_->host_write(std::span(data, size));
        return DC_STATUS_SUCCESS;
    }

    // The device reports through gone whether it hung up. That turns the call into DC_STATUS_IO
    // even when some bytes were copied and *actual is non-zero.
    dc_status_t read(unsigned char* data, std::size_t size, std::size_t* actual,
                     int timeout_ms) override {
        bool gone = false;
        *actual = device_->read(data, size, timeout_ms, &gone);
        return gone ? DC_STATUS_IO : DC_STATUS_SUCCESS;
    }

private:
    std::shared_ptr<Device> device_;
};

// BleStream is the per-stream state handed to the custom iostream as userdata. It points at a
// BlePipe it does not own, so the pipe must outlive the stream. It is allocated in open_ble_stream
// and freed only in ble_close.
struct BleStream {
    BlePipe* pipe;
    int timeout_ms = -1;
};

// The timeout is only stored here; ble_read passes it to next_chunk on each later read.
dc_status_t ble_set_timeout(void* userdata, int timeout) {
    static_cast<BleStream*>(userdata)->timeout_ms = timeout;
    return DC_STATUS_SUCCESS;
}

dc_status_t ble_read(void* userdata, void* data, std::size_t size, std::size_t* actual) {
    auto* stream = static_cast<BleStream*>(userdata);
    *actual = 0;
    const auto chunk = stream->pipe->next_chunk(stream->timeout_ms);
    // An empty chunk is reported as an I/O error once the pipe has seen the device go, and as a
    // timeout otherwise.
    if (!chunk) return stream->pipe->disconnected() ? DC_STATUS_IO : DC_STATUS_TIMEOUT;
    // Like a real notification read: bytes beyond the caller's buffer are lost.
    *actual = std::min(size, chunk->size());
    std::copy_n(chunk->begin(), *actual, static_cast<std::uint8_t*>(data));
    return DC_STATUS_SUCCESS;
}

dc_status_t ble_write(void* userdata, const void* data, std::size_t size, std::size_t* actual) {
    auto* stream = static_cast<BleStream*>(userdata);
    // After a disconnect, writes fail without touching the pipe. Otherwise the whole buffer counts
    // as written.
    if (stream->pipe->disconnected()) return DC_STATUS_IO;
    stream->pipe->write(std::span(static_cast<const std::uint8_t*>(data), size));
    *actual = size;
    return DC_STATUS_SUCCESS;
}

// Purge does nothing and always succeeds, whatever the direction.
dc_status_t ble_purge(void*, dc_direction_t) {
    return DC_STATUS_SUCCESS;
}

// This is the only place the state from open_ble_stream is released after a successful open.
dc_status_t ble_close(void* userdata) {
    delete static_cast<BleStream*>(userdata);
    return DC_STATUS_SUCCESS;
}

}  // namespace

// Each call wraps the given device in a fresh endpoint, so several endpoints may share one Device.
std::shared_ptr<qvl_standin::HidEndpoint> hid_endpoint(std::shared_ptr<Device> device) {
    return std::make_shared<DeviceEndpoint>(std::move(device));
}

ScopedHidDevices::ScopedHidDevices(std::vector<qvl_standin::HidDevice> devices) {
    qvl_standin::set_hid_devices(std::move(devices));
}

ScopedHidDevices::~ScopedHidDevices() {
    qvl_standin::clear_hid_devices();
}

// One call reads at most kChunk bytes in a single device read. For example, if the device has 5
// bytes ready, the chunk is shrunk to 5. If it has none, the result is nullopt even when the
// device is gone.
std::optional<Bytes> BlePipe::next_chunk(int timeout_ms) {
    Bytes chunk(kChunk);
    bool gone = false;
    const std::size_t got = device_->read(chunk.data(), chunk.size(), timeout_ms, &gone);
    // gone_ is sticky: once any read reports the device gone, it stays set.
    if (gone) gone_ = true;
    if (got == 0) return std::nullopt;
    chunk.resize(got);
    return chunk;
}

dc_status_t open_ble_stream(BlePipe& pipe, dc_context_t* context, dc_iostream_t** stream) {
    dc_custom_cbs_t callbacks{};
    callbacks.set_timeout = ble_set_timeout;
    callbacks.read = ble_read;
    callbacks.write = ble_write;
    callbacks.purge = ble_purge;
    callbacks.close = ble_close;
    // The state points at pipe, so the pipe must stay alive until the iostream is closed.
    auto* state = new BleStream{&pipe};
    const dc_status_t status = dc_custom_open(stream, context, DC_TRANSPORT_BLE, &callbacks, state);
    // On failure the state is deleted here. On success it belongs to the iostream and is freed
    // through ble_close.
    if (status != DC_STATUS_SUCCESS) delete state;
    return status;
}

ScopedProtocolTiming::ScopedProtocolTiming(int timeout_ms, unsigned int retries) {
    qvl_standin::set_protocol_timeout_ms(timeout_ms);
    qvl_standin::set_protocol_retries(retries);
}

// The destructor resets to the fixed values 1000 ms and 2 retries, not to whatever was set before,
// so nested scopes lose the outer settings.
ScopedProtocolTiming::~ScopedProtocolTiming() {
    qvl_standin::set_protocol_timeout_ms(1000);
    qvl_standin::set_protocol_retries(2);
}

}  // namespace qvl::dcsim

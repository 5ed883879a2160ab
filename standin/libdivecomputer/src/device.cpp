// The driver of the simulated dive computers: a request/reply protocol with
// checksummed frames over any I/O stream (see qvl_standin/wire.h).
#include <libdivecomputer/device.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#include "internal.h"
#include "qvl_standin/wire.h"

namespace wire = qvl_standin::wire;
using qvl_standin::internal::live;

// This is per-connection state. The device does not own its stream or context: dc_device_close
// deletes only this struct, and the caller closes the stream.
struct dc_device_t {
    dc_context_t* context = nullptr;
    dc_iostream_t* stream = nullptr;
    // This is a bit mask of dc_event_type_t values; emit delivers only events whose bit is set
    // here.
    unsigned int events = 0;
    dc_event_callback_t event_callback = nullptr;
    void* event_userdata = nullptr;
    // This holds the fingerprint of a dive already downloaded. When empty, dc_device_foreach reads
    // every dive.
    std::vector<std::uint8_t> fingerprint;
    // hello fills this during dc_device_open, and each dc_device_foreach emits it as DEVINFO.
    dc_event_devinfo_t devinfo{};
    // This holds read-ahead that may hold the start of the next frame, for example the tail of a
    // BLE packet. receive erases only the frame it consumed.
    std::vector<std::uint8_t> received;  // bytes read but not yet consumed
};

namespace {

// A Bluetooth LE stream hands over one notification per read; other streams
// deliver exactly the bytes asked for.
constexpr std::size_t kPacketRead = 1024;

// This is one LIST entry, kept in the device's oldest-first order, so a vector index is also the
// dive index sent in READ.
struct DiveEntry {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> fingerprint;
};

void emit(dc_device_t* device, dc_event_type_t event, const void* data) {
    if (device->event_callback != nullptr && (device->events & event) != 0) {
        device->event_callback(device, event, data, device->event_userdata);
    }
}

// A stream kind may leave a setup step unsupported (StreamOps answers UNSUPPORTED by default), so
// open carries on past those and stops only at a real error.
bool tolerable(dc_status_t status) {
    return status == DC_STATUS_SUCCESS || status == DC_STATUS_UNSUPPORTED;
}

// Reads until at least count bytes are buffered.
dc_status_t fill(dc_device_t* device, std::size_t count) {
    // received is grown to the requested size before each read, then shrunk to the bytes actually
    // read before the status is checked, so a failed or short read leaves no stale bytes.
    auto& buffer = device->received;
    const bool packets = device->stream->transport == DC_TRANSPORT_BLE;
    while (buffer.size() < count) {
        // On BLE a whole packet-sized buffer is offered, since one notification may carry more
        // than is still missing; the surplus stays buffered. Other streams are asked for exactly
        // the missing count.
        const std::size_t want = packets ? kPacketRead : count - buffer.size();
        const std::size_t before = buffer.size();
        buffer.resize(before + want);
        std::size_t got = 0;
        const dc_status_t status = dc_iostream_read(device->stream, &buffer[before], want, &got);
        buffer.resize(before + got);
        if (status != DC_STATUS_SUCCESS) return status;
        // A successful read of zero bytes means the stream's timeout expired. It is reported as
        // TIMEOUT so exchange retries.
        if (got == 0) return DC_STATUS_TIMEOUT;
    }
    return DC_STATUS_SUCCESS;
}

// The header is checked before waiting for the body, so a wrong start byte or command fails at
// once as PROTOCOL rather than waiting on a length read from garbage. Example: a 12-byte HELLO
// reply makes total 4 + 12 + 2 = 18.
dc_status_t receive(dc_device_t* device, std::uint8_t command, std::vector<std::uint8_t>* payload) {
    if (dc_status_t status = fill(device, wire::kHeaderSize); status != DC_STATUS_SUCCESS) {
        return status;
    }
    const auto header = wire::parse_header(std::span(device->received).first<wire::kHeaderSize>());
    // The reply must echo the request command with bit 7 set, for example 0x81 for HELLO.
    if (!header || header->command != (command | wire::kReplyBit)) {
        QVL_DC_ERROR(device->context, "unexpected reply header");
        return DC_STATUS_PROTOCOL;
    }
    const std::size_t total = wire::kHeaderSize + header->length + wire::kTrailerSize;
    if (dc_status_t status = fill(device, total); status != DC_STATUS_SUCCESS) return status;
    if (!wire::check_crc(std::span(device->received).first(total))) {
        QVL_DC_ERROR(device->context, "reply checksum mismatch");
        return DC_STATUS_PROTOCOL;
    }
    const auto begin = device->received.begin();
    payload->assign(begin + wire::kHeaderSize,
                    begin + static_cast<long>(total - wire::kTrailerSize));
    device->received.erase(begin, begin + static_cast<long>(total));
    return DC_STATUS_SUCCESS;
}

// Sends a request and waits for its reply, trying again after a time-out or
// a bad frame.
dc_status_t exchange(dc_device_t* device, std::uint8_t command,
                     const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply) {
    // The frame is encoded once and resent unchanged on every attempt. The default 2 retries give
    // 3 attempts.
    const auto frame = wire::encode_frame(command, request);
    const unsigned int attempts = qvl_standin::internal::protocol_retries() + 1;
    dc_status_t status = DC_STATUS_IO;
    for (unsigned int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            QVL_DC_WARNING(device->context, "request %02x failed (%d), retrying", command, status);
            // Before a retry, both the local read-ahead and the stream's pending input are
            // dropped, so bytes of a late or broken reply are not taken as the start of the new
            // one.
            device->received.clear();
            dc_iostream_purge(device->stream, DC_DIRECTION_INPUT);
        }
        std::size_t written = 0;
        status = dc_iostream_write(device->stream, frame.data(), frame.size(), &written);
        // A short write counts as an I/O error and is not retried.
        if (status == DC_STATUS_SUCCESS && written != frame.size()) status = DC_STATUS_IO;
        if (status == DC_STATUS_SUCCESS) status = receive(device, command, reply);
        if (status == DC_STATUS_SUCCESS) return status;
        // Only time-outs and bad frames are retried; any other failure leaves the loop at once and
        // is logged and returned.
        if (status != DC_STATUS_TIMEOUT && status != DC_STATUS_PROTOCOL) break;
    }
    QVL_DC_ERROR(device->context, "request %02x failed (%d)", command, status);
    return status;
}

dc_status_t hello(dc_device_t* device) {
    std::vector<std::uint8_t> reply;
    if (dc_status_t status = exchange(device, wire::kHello, {}, &reply);
        status != DC_STATUS_SUCCESS) {
        return status;
    }
    // The reply must be exactly 12 bytes: model, firmware and serial as little-endian 32-bit
    // values, in that order.
    if (reply.size() != 12) return DC_STATUS_PROTOCOL;
    device->devinfo = {wire::get_u32(&reply[0]), wire::get_u32(&reply[4]),
                       wire::get_u32(&reply[8])};
    return DC_STATUS_SUCCESS;
}

dc_status_t list(dc_device_t* device, std::vector<DiveEntry>* entries) {
    std::vector<std::uint8_t> reply;
    if (dc_status_t status = exchange(device, wire::kList, {}, &reply);
        status != DC_STATUS_SUCCESS) {
        return status;
    }
    // The remaining length is checked before each field, and at never passes reply.size(), so the
    // subtractions cannot wrap. Bytes left over after the last entry are a PROTOCOL error.
    // Example: one dive with a 4-byte fingerprint needs exactly 2 + 5 + 4 = 11 bytes.
    if (reply.size() < 2) return DC_STATUS_PROTOCOL;
    const unsigned int count = wire::get_u16(&reply[0]);
    std::size_t at = 2;
    for (unsigned int i = 0; i < count; ++i) {
        if (reply.size() - at < 5) return DC_STATUS_PROTOCOL;
        DiveEntry entry;
        entry.size = wire::get_u32(&reply[at]);
        const std::size_t length = reply[at + 4];
        at += 5;
        if (reply.size() - at < length) return DC_STATUS_PROTOCOL;
        entry.fingerprint.assign(reply.begin() + static_cast<long>(at),
                                 reply.begin() + static_cast<long>(at + length));
        at += length;
        entries->push_back(std::move(entry));
    }
    return at == reply.size() ? DC_STATUS_SUCCESS : DC_STATUS_PROTOCOL;
}

// The dive is requested in pieces of at most 256 bytes, each starting at the length read so far. A
// 600-byte dive takes 256, 256 and 88. A shorter reply just moves the offset for the next request.
// An empty or oversized reply is PROTOCOL, so the loop cannot spin on empty answers.
dc_status_t read_dive(dc_device_t* device, unsigned int index, std::uint32_t size,
                      dc_event_progress_t* progress, std::vector<std::uint8_t>* dive) {
    while (dive->size() < size) {
        const auto chunk = static_cast<std::uint16_t>(
            std::min<std::size_t>(wire::kReadChunk, size - dive->size()));
        std::vector<std::uint8_t> request;
        wire::put_u16(request, static_cast<std::uint16_t>(index));
        wire::put_u32(request, static_cast<std::uint32_t>(dive->size()));
        wire::put_u16(request, chunk);
        std::vector<std::uint8_t> reply;
        if (dc_status_t status = exchange(device, wire::kRead, request, &reply);
            status != DC_STATUS_SUCCESS) {
            return status;
        }
        if (reply.empty() || reply.size() > chunk) return DC_STATUS_PROTOCOL;
        dive->insert(dive->end(), reply.begin(), reply.end());
        // progress is shared across all dives of one foreach, so current grows toward the total of
        // every dive chosen.
        progress->current += static_cast<unsigned int>(reply.size());
        emit(device, DC_EVENT_PROGRESS, progress);
    }
    return DC_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

dc_status_t dc_device_open(dc_device_t** out, dc_context_t* context, dc_descriptor_t* descriptor,
                           dc_iostream_t* iostream) {
    // The descriptor is only checked for null here; the driver does not read it.
    if (out == nullptr || descriptor == nullptr || iostream == nullptr) {
        return DC_STATUS_INVALIDARGS;
    }
    auto* device = new (std::nothrow) dc_device_t;
    if (device == nullptr) return DC_STATUS_NOMEMORY;
    device->context = context;
    device->stream = iostream;

    dc_status_t status = dc_iostream_configure(iostream, 115200, 8, DC_PARITY_NONE, DC_STOPBITS_ONE,
                                               DC_FLOWCONTROL_NONE);
    // Setup runs configure, timeout, purge, then HELLO. The purge drops stale input before the
    // first request. HELLO itself must return SUCCESS.
    if (tolerable(status)) {
        status = dc_iostream_set_timeout(iostream, qvl_standin::internal::protocol_timeout_ms());
    }
    if (tolerable(status)) status = dc_iostream_purge(iostream, DC_DIRECTION_ALL);
    if (tolerable(status)) status = hello(device);
    if (status != DC_STATUS_SUCCESS) {
        QVL_DC_ERROR(context, "cannot open the simulated dive computer (%d)", status);
        // On failure only the struct is freed. The counter was not raised, and the stream stays
        // open for the caller.
        delete device;
        return status;
    }
    QVL_DC_INFO(context, "simulated dive computer: model %u, serial %u", device->devinfo.model,
                device->devinfo.serial);
    ++live().devices;
    *out = device;
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_device_set_events(dc_device_t* device, unsigned int events,
                                 dc_event_callback_t callback, void* userdata) {
    if (device == nullptr) return DC_STATUS_INVALIDARGS;
    device->events = events;
    device->event_callback = callback;
    device->event_userdata = userdata;
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_device_set_fingerprint(dc_device_t* device, const unsigned char data[],
                                      unsigned int size) {
    // Null data with size 0 is allowed and clears the fingerprint, since assign then copies an
    // empty range.
    if (device == nullptr || (data == nullptr && size != 0)) return DC_STATUS_INVALIDARGS;
    device->fingerprint.assign(data, data + size);
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_device_foreach(dc_device_t* device, dc_dive_callback_t callback, void* userdata) {
    if (device == nullptr) return DC_STATUS_INVALIDARGS;
    emit(device, DC_EVENT_DEVINFO, &device->devinfo);

    std::vector<DiveEntry> entries;
    if (dc_status_t status = list(device, &entries); status != DC_STATUS_SUCCESS) return status;

    // Newest first, up to the dive the fingerprint names.
    std::vector<unsigned int> wanted;
    unsigned long long total = 0;
    // Entries are walked newest first, stopping before the entry whose fingerprint matches the
    // stored one, so that dive and all older ones are skipped. With five dives and a match at
    // index 2, only 4 and 3 are read. With no match, or with an empty fingerprint, all dives are
    // read.
    for (auto index = static_cast<unsigned int>(entries.size()); index-- > 0;) {
        if (!device->fingerprint.empty() && entries[index].fingerprint == device->fingerprint) {
            break;
        }
        wanted.push_back(index);
        total += entries[index].size;
    }
    QVL_DC_INFO(device->context, "%zu of %zu dives to read", wanted.size(), entries.size());

    // The progress maximum is the sum of the chosen dives' sizes, clamped to UINT_MAX because the
    // event field is an unsigned int. No start event is sent when there is nothing to read.
    dc_event_progress_t progress{
        0, static_cast<unsigned int>(std::min<unsigned long long>(total, UINT_MAX))};
    if (total > 0) emit(device, DC_EVENT_PROGRESS, &progress);
    for (unsigned int index : wanted) {
        std::vector<std::uint8_t> dive;
        if (dc_status_t status = read_dive(device, index, entries[index].size, &progress, &dive);
            status != DC_STATUS_SUCCESS) {
            return status;
        }
        const auto& fingerprint = entries[index].fingerprint;
        // A callback returning 0 stops the download early, yet the call still returns SUCCESS. A
        // null callback still reads every chosen dive.
        if (callback != nullptr &&
            callback(dive.data(), static_cast<unsigned int>(dive.size()), fingerprint.data(),
                     static_cast<unsigned int>(fingerprint.size()), userdata) == 0) {
            break;
        }
    }
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_device_close(dc_device_t* device) {
    // Closing null succeeds without touching the devices counter, which keeps it balanced with
    // successful opens.
    if (device == nullptr) return DC_STATUS_SUCCESS;
    delete device;
    --live().devices;
    return DC_STATUS_SUCCESS;
}

}  // extern "C"

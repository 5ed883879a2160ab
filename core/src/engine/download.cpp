/*
 * Opens a dive computer by the transport named in its device id, reads its dives through
 * libdivecomputer and parses them into DiveRecords. run_download splits the id at its first colon
 * and hands the rest to open_serial, open_usbhid or open_ble, each answering an OpenTransport that
 * holds a descriptor and an I/O stream, plus the link for Bluetooth. read_dives then opens the
 * device, applies any stored fingerprint, collects raw dives through the download callbacks,
 * parses them, and picks the bookmark for the next read with bookmark_after.
 */
#include <libdivecomputer/serial.h>
#include <libdivecomputer/usbhid.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ble/callbacks.h"
#include "ble/link.h"
#include "ble/lookup.h"
#include "common/device_access.h"
#include "engine/download.h"
#include "engine/engine.h"
#include "engine/status.h"
#include "engine/transport.h"
#include "log/log.h"

namespace qvl::engine {
namespace {

struct UsbHidDeviceFree {
    void operator()(dc_usbhid_device_t* device) const { dc_usbhid_device_free(device); }
};
using UsbHidDevicePtr = std::unique_ptr<dc_usbhid_device_t, UsbHidDeviceFree>;

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Pads to four lowercase hex digits, so 0x30 gives "0030", the same form usbhid_device_id writes.
std::string hex4(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

Result<OpenTransport> open_serial(const Engine& engine, std::string_view path,
                                  const std::optional<ModelChoice>& model) {
    // The descriptor comes only from the model choice, so without one nothing is opened.
    if (!model) return make_error("serial import needs a model choice");
    OpenTransport open;
    open.descriptor = engine.find_descriptor_by_name(model->vendor, model->product);
    if (!open.descriptor)
        return make_error("unknown model " + model->vendor + " " + model->product);
    // dc_serial_open takes a C string, which would end at an embedded NUL and name a shorter path,
    // so such a path is refused; "COM3\0x" reports position 4.
    if (const size_t nul = path.find('\0'); nul != std::string_view::npos) {
        return make_error("the serial port path holds a NUL byte at position " +
                          std::to_string(nul));
    }
    const std::string path_text(path);
    dc_iostream_t* stream = nullptr;
    const dc_status_t status = dc_serial_open(&stream, engine.context(), path_text.c_str());
    if (status != DC_STATUS_SUCCESS) {
        std::string message = "opening " + path_text + ": " + std::string(status_name(status));
        // Only a permission failure gets the access advice; other statuses give just the status
        // name.
        if (status == DC_STATUS_NOACCESS) message += ". " + std::string(kSerialAccessAdvice);
        return make_error(std::move(message));
    }
    open.stream.reset(stream);
    return open;
}

Result<OpenTransport> open_usbhid(const Engine& engine, std::string_view address) {
    const UsbHidTarget target = parse_usbhid_address(address);
    OpenTransport open;
    bool matched = false;
    std::optional<dc_status_t> failed_open;
    // Counts enumerated devices that did not match, reported when the target is gone.
    uint64_t others = 0;

    dc_iterator_t* raw_iterator = nullptr;
    // If the iterator cannot be made, nothing matches and the answer is the not-plugged-in error
    // with zero other devices.
    if (dc_usbhid_iterator_new(&raw_iterator, engine.context(), nullptr) == DC_STATUS_SUCCESS) {
        const IteratorPtr iterator(raw_iterator);
        dc_usbhid_device_t* raw_device = nullptr;
        for (uint64_t position = 0;
             dc_iterator_next(iterator.get(), &raw_device) == DC_STATUS_SUCCESS; ++position) {
            const UsbHidDevicePtr device(raw_device);
            const unsigned int vid = dc_usbhid_device_get_vid(device.get());
            const unsigned int pid = dc_usbhid_device_get_pid(device.get());
            // When the address carries both ids, any device with those ids matches and the index
            // is ignored; otherwise only the device at that position does.
            const bool matches = target.by_ids()
                                     ? vid == *target.vendor_id && pid == *target.product_id
                                     : position == target.index;
            if (!matches) {
                ++others;
                continue;
            }
            matched = true;
            // Once one device is open, later matches only keep matched set and are not counted as
            // others.
            if (open.stream) continue;
            std::optional<FoundDescriptor> found = engine.find_usbhid_descriptor(
                static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
            // A matching device with no descriptor leaves failed_open unset, which the error below
            // reports as "not a supported model".
            if (!found) continue;
            dc_iostream_t* stream = nullptr;
            const dc_status_t status = dc_usbhid_open(&stream, engine.context(), device.get());
            if (status != DC_STATUS_SUCCESS) {
                failed_open = status;
                continue;
            }
            open.descriptor = std::move(found->descriptor);
            open.stream.reset(stream);
        }
    }

    if (open.stream) return open;
    // Reaching here with matched set means every matching device was either unsupported or failed
    // to open; failed_open holds the last failed status.
    if (matched) {
        const std::string reason =
            failed_open ? std::string(status_name(*failed_open)) : "not a supported model";
        if (failed_open == DC_STATUS_NOACCESS) {
            // libusb reports a device claimed by another program the same way.
            return make_error("found the watch but could not open it (" + reason + "). " +
                              std::string(kUsbAccessAdvice) +
                              " Another dive app holding it gives this error too: close it.");
        }
        return make_error("found the watch but could not open it (" + reason +
                          "). Close any other dive app that might be holding it, unplug and "
                          "replug the cable, then scan again.");
    }
    const std::string wanted = target.by_ids()
                                   ? hex4(*target.vendor_id) + ":" + hex4(*target.product_id)
                                   : "index " + std::to_string(target.index);
    return make_error("the watch is no longer plugged in (" + wanted + " not found; " +
                      std::to_string(others) +
                      " other USB devices are). Replug the cable and scan again.");
}

Result<OpenTransport> open_ble(Engine& engine, std::string_view address) {
    Result<FoundPeripheral> found =
        run_blocking(engine.runtime(), find_peripheral(std::string(address)));
    if (!found) return found.error();
    // The descriptor comes from the name the peripheral advertises, by the same look-up discovery
    // uses.
    std::optional<FoundDescriptor> descriptor = engine.find_ble_descriptor(found->name);
    if (!descriptor)
        return make_error("\u201c" + found->name + "\u201d is not a known dive computer");
    OpenTransport open;
    open.descriptor = std::move(descriptor->descriptor);
    Result<std::unique_ptr<ble::BleLink>> link =
        ble::connect_blocking(engine.runtime(), std::move(found->peripheral), found->name);
    if (!link) return link.error();
    // The OpenTransport owns the link, and its raw pointer is the user data the BLE callbacks
    // receive through the stream.
    open.link = std::shared_ptr<ble::BleLink>(std::move(link).value());
    dc_iostream_t* stream = nullptr;
    const dc_status_t status = dc_custom_open(&stream, engine.context(), DC_TRANSPORT_BLE,
                                              &ble::CALLBACKS, open.link.get());
    if (status != DC_STATUS_SUCCESS) {
        return make_error("dc_custom_open: " + std::string(status_name(status)));
    }
    open.stream.reset(stream);
    return open;
}

// A bookmark makes the next read deliver only the dives newer than its own, so
// it must not pass a dive that failed to parse: the first fingerprint after
// the last such dive (dives are numbered from 1; 0: none failed).
std::optional<Bytes> bookmark_after(std::vector<std::optional<Bytes>>& fingerprints,
                                    uint32_t last_failed) {
    // Fingerprints are indexed from 0 while dives count from 1, so starting at last_failed begins
    // with the dive just after the failed one: with dive 3 failed the search starts at index 3,
    // dive 4, and moves on to dive 5 if dive 4 has no fingerprint. With none failed it starts at
    // dive 1.
    for (size_t i = last_failed; i < fingerprints.size(); ++i) {
        if (!fingerprints[i]) continue;
        if (last_failed != 0) {
            log::write_line("bookmark left at dive " + std::to_string(i + 1) + ": dive " +
                            std::to_string(last_failed) +
                            " failed to parse, so the next read offers it again");
        }
        // The bytes are moved out, which is why the list is taken by non-const reference;
        // read_dives does not use it afterwards.
        return std::move(fingerprints[i]);
    }
    if (last_failed != 0) {
        log::write_line("no new bookmark: dive " + std::to_string(last_failed) +
                        " failed to parse and no older dive of this read carries a "
                        "fingerprint, so the next read offers it again");
    }
    return std::nullopt;
}

}  // namespace

// "2:1493:0030" yields index 2 with ids 0x1493 and 0x0030; "2" yields index 2 and no ids; a
// non-numeric index becomes 0, and the ids are kept only when both parse as 16-bit hex.
UsbHidTarget parse_usbhid_address(std::string_view address) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t colon = address.find(':', start);
        // When no colon remains, colon is npos and substr takes the rest, so parts always holds at
        // least one entry and parts[0] is safe.
        parts.push_back(address.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    UsbHidTarget target;
    target.index = parse_number<uint64_t>(parts[0], 10).value_or(0);
    if (parts.size() >= 3) {
        const std::optional<uint16_t> vid = parse_number<uint16_t>(parts[1], 16);
        const std::optional<uint16_t> pid = parse_number<uint16_t>(parts[2], 16);
        if (vid && pid) {
            target.vendor_id = vid;
            target.product_id = pid;
        }
    }
    return target;
}

Result<DownloadResult> Engine::run_download(std::string_view device_id,
                                            const std::optional<ModelChoice>& model,
                                            const std::optional<Bytes>& stored_fingerprint,
                                            KnownStarts known_starts, const ProgressSink& progress,
                                            const BookmarkLookup& lookup) {
    // "usbhid:2:1493:0030" splits into transport "usbhid" and address "2:1493:0030"; only the
    // first colon counts, so the address keeps its own colons.
    const size_t colon = device_id.find(':');
    if (colon == std::string_view::npos) return make_error("bad device id");
    const std::string_view transport = device_id.substr(0, colon);
    const std::string_view address = device_id.substr(colon + 1);

    send_progress(progress, {"connecting", 0, 0, 0});

    // Starting from this error means any prefix not matched below returns it unchanged.
    Result<OpenTransport> opened = make_error("unknown transport " + std::string(transport));
    if (transport == "serial") {
        opened = open_serial(*this, address, model);
    } else if (transport == "usbhid") {
        opened = open_usbhid(*this, address);
    } else if (transport == "ble") {
        opened = open_ble(*this, address);
    }
    if (!opened) return opened.error();
    return read_dives(std::move(opened).value(), stored_fingerprint, std::move(known_starts),
                      progress, lookup);
}

Result<DownloadResult> Engine::read_dives(OpenTransport open,
                                          const std::optional<Bytes>& stored_fingerprint,
                                          KnownStarts known_starts, const ProgressSink& progress,
                                          const BookmarkLookup& lookup) {
    dc_device_t* raw_device = nullptr;
    const dc_status_t opened =
        dc_device_open(&raw_device, context(), open.descriptor.get(), open.stream.get());
    // Any failure to open is reported with the upload-mode hint, whatever the status.
    if (opened != DC_STATUS_SUCCESS) {
        return make_error("could not open the dive computer (" + std::string(status_name(opened)) +
                          ") — is it in connect/upload mode?");
    }
    // Closed before `open` releases the stream and the descriptor.
    const DevicePtr device(raw_device);

    // An absent or empty fingerprint skips the call, so every dive is offered; a rejected one is
    // only logged and the read goes ahead in full.
    if (stored_fingerprint && !stored_fingerprint->empty()) {
        const dc_status_t status =
            dc_device_set_fingerprint(device.get(), stored_fingerprint->data(),
                                      static_cast<unsigned int>(stored_fingerprint->size()));
        if (status == DC_STATUS_SUCCESS) {
            log::write_line("resuming after a known dive (" +
                            std::to_string(stored_fingerprint->size()) + " byte fingerprint)");
        } else {
            log::write_line("fingerprint rejected (" + std::string(status_name(status)) +
                            ") — reading everything");
        }
    }

    // ctx is the user data of both callbacks; the raw dives, fingerprints, byte total, serial,
    // time zone and stop flag read after the walk all come from it.
    DownloadContext ctx{.progress = progress, .lookup = lookup};
    ctx.known_starts = std::move(known_starts);
    ctx.device = device.get();

    (void)dc_device_set_events(device.get(), DC_EVENT_PROGRESS | DC_EVENT_DEVINFO,
                               &download::cb_event, &ctx);
    const auto started = std::chrono::steady_clock::now();
    const dc_status_t read = dc_device_foreach(device.get(), &download::cb_dive, &ctx);
    // A failed walk returns an error and drops every dive already collected, so no new bookmark
    // comes out of it.
    if (read != DC_STATUS_SUCCESS) {
        return make_error("download failed: " + std::string(status_name(read)));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "downloaded %zu dives / %llu bytes in %.1fs\n", ctx.raw_dives.size(),
                 static_cast<unsigned long long>(ctx.total_bytes), elapsed.count());

    const auto count = static_cast<uint32_t>(ctx.raw_dives.size());
    DownloadResult result;
    uint32_t last_failed = 0;
    send_progress(progress, {"parsing", 0, count, count});
    // Dives are numbered from 1 in the order the library delivered them; a dive that fails to
    // parse is left out, so with dive 3 failing the result holds dives 1, 2 and 4.
    for (uint32_t i = 1; i <= count; ++i) {
        const Bytes& raw = ctx.raw_dives[i - 1];
        Result<DiveRecord> parsed = parse_dive(device.get(), raw.data(), raw.size(), ctx.host_zone);
        if (parsed) {
            parsed->number = i;
            result.dives.push_back(std::move(parsed).value());
        } else {
            log::write_line("dive " + std::to_string(i) + " failed to parse: " + parsed.message());
            // This keeps the highest failing number, so with dives 2 and 5 failing the bookmark
            // search starts after dive 5.
            last_failed = i;
        }
        send_progress(progress, {"parsing", i, count, count});
    }
    result.newest_fingerprint = bookmark_after(ctx.fingerprints, last_failed);
    result.serial = ctx.serial;
    result.stopped_at_known = ctx.stopped_at_known;
    return result;
}

}  // namespace qvl::engine

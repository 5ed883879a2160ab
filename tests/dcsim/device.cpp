// The simulated dive computer's side of the protocol.
#include <libdivecomputer/datetime.h>

#include <algorithm>
#include <chrono>

#include "dcsim/dcsim.h"

namespace qvl::dcsim {

namespace wire = qvl_standin::wire;
namespace dive = qvl_standin::dive;

// Each builder fills only the integer or the real field and leaves the other zero; pressure uses
// both, for the tank and the bar.
Record time_ms(unsigned int ms) {
    return {dive::kTime, ms, 0.0};
}
Record depth_m(double metres) {
    return {dive::kDepth, 0, metres};
}
Record temperature_c(double celsius) {
    return {dive::kTemperature, 0, celsius};
}
Record heartbeat_bpm(unsigned int bpm) {
    return {dive::kHeartbeat, bpm, 0.0};
}
Record pressure_bar(unsigned int tank, double bar) {
    return {dive::kPressure, tank, bar};
}
Record bearing_deg(unsigned int degrees) {
    return {dive::kBearing, degrees, 0.0};
}

Bytes encode(const Dive& d) {
    // Raw bytes replace the encoding entirely, so every header field and record is ignored.
    if (d.raw) return *d.raw;
    dive::Header header{d.year,
                        d.month,
                        d.day,
                        d.hour,
                        d.minute,
                        d.second,
                        d.timezone.value_or(DC_TIMEZONE_NONE),
                        d.divetime_s,
                        d.maxdepth_m};
    return dive::encode(header, d.records);
}

Bytes fingerprint_of(const Dive& d) {
    // Without an explicit fingerprint, bytes 3 to 9 of the encoding are taken, clamped to its
    // length. A 5-byte raw dive gives bytes 3–4, and one of 3 bytes or fewer gives an empty print.
    // The 255-byte cap matches the single length byte in the list reply.
    Bytes print = d.fingerprint ? *d.fingerprint : Bytes{};
    if (!d.fingerprint) {
        const Bytes bytes = encode(d);
        const std::size_t begin = std::min<std::size_t>(3, bytes.size());
        const std::size_t end = std::min<std::size_t>(10, bytes.size());
        print.assign(bytes.begin() + static_cast<long>(begin),
                     bytes.begin() + static_cast<long>(end));
    }
    if (print.size() > 255) print.resize(255);
    return print;
}

// Every dive is encoded once, up front. dives_ and fingerprints_ share indexes with script_.dives.
Device::Device(Script script) : script_(std::move(script)) {
    for (const Dive& d : script_.dives) {
        dives_.push_back(encode(d));
        fingerprints_.push_back(fingerprint_of(d));
    }
}

void Device::misbehave(Fault fault, unsigned int from, bool once) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    fault_from_ = from;
    fault_once_ = once;
}

Bytes Device::reply_to(const wire::Frame& request) const {
    Bytes payload;
    switch (request.command) {
        case wire::kHello:
            wire::put_u32(payload, script_.model);
            wire::put_u32(payload, script_.firmware);
            wire::put_u32(payload, script_.serial);
            break;
        case wire::kList: {
            // The count is capped at 0xFFFF because it is sent as a u16.
            const auto count = std::min<std::size_t>(dives_.size(), 0xFFFF);
            wire::put_u16(payload, static_cast<std::uint16_t>(count));
            for (std::size_t i = 0; i < count; ++i) {
                wire::put_u32(payload, static_cast<std::uint32_t>(dives_[i].size()));
                payload.push_back(static_cast<std::uint8_t>(fingerprints_[i].size()));
                payload.insert(payload.end(), fingerprints_[i].begin(), fingerprints_[i].end());
            }
            break;
        }
        case wire::kRead: {
            // The read payload is u16 index, u32 offset, u16 length. A bad size or range answers
            // an empty reply frame, not silence. Example: a 600-byte dive read at offset 512 with
            // length 256 gives end 600 and 88 bytes.
            if (request.payload.size() != 8) break;
            const std::size_t index = wire::get_u16(&request.payload[0]);
            const std::size_t offset = wire::get_u32(&request.payload[2]);
            const std::size_t length = wire::get_u16(&request.payload[6]);
            if (index >= dives_.size() || offset > dives_[index].size()) break;
            const Bytes& bytes = dives_[index];
            const std::size_t end = std::min(bytes.size(), offset + length);
            payload.assign(bytes.begin() + static_cast<long>(offset),
                           bytes.begin() + static_cast<long>(end));
            break;
        }
        default:
            return {};  // unknown requests go unanswered
    }
    return wire::encode_frame(request.command | wire::kReplyBit, payload);
}

void Device::host_write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    assembler_.push(bytes);
    while (auto request = assembler_.next()) {
        // Numbers are assigned before fault handling, so silenced requests still count. With once,
        // only request fault_from_ misbehaves: misbehave(kSilent, 2, true) silences request 2 and
        // answers 3. Empty replies are never faulted.
        const unsigned int number = requests_++;
        Bytes reply = reply_to(*request);
        const bool faulty =
            number >= fault_from_ && (!fault_once_ || number == fault_from_) && !reply.empty();
        const Fault fault = faulty ? fault_ : Fault::kNone;
        if (fault == Fault::kSilent) continue;
        // Flips byte 4, or the last byte if the reply is shorter.
        if (fault == Fault::kCorruptFrame)
            reply[std::min<std::size_t>(4, reply.size() - 1)] ^= 0x5A;
        if (fault == Fault::kDropMidRead) {
            // After the half reply, later requests in this write are discarded by the break, and
            // later writes are ignored.
            reply.resize(reply.size() / 2);
            dropped_ = true;
        }
        output_.insert(output_.end(), reply.begin(), reply.end());
        if (dropped_) break;
    }
    changed_.notify_all();
}

std::size_t Device::read(std::uint8_t* data, std::size_t size, int timeout_ms, bool* gone) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !output_.empty() || dropped_; };
    if (timeout_ms < 0) {
        // Wakes on queued bytes or a drop. If the time-out passes with nothing queued, 0 bytes are
        // answered.
        changed_.wait(lock, ready);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    const std::size_t count = std::min(size, output_.size());
    std::copy_n(output_.begin(), count, data);
    output_.erase(output_.begin(), output_.begin() + static_cast<long>(count));
    // gone turns true only once the half reply has been drained, so the host still reads it first.
    // A null gone is allowed.
    if (gone != nullptr) *gone = dropped_ && output_.empty();
    return count;
}

unsigned int Device::requests_received() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace qvl::dcsim

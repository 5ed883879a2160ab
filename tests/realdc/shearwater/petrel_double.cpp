/*
 * Emulates a Shearwater computer behind one BLE characteristic. receive checks the frame index of
 * each write, SLIP-decodes the rest into incoming_ across writes, and at END checks the FF 01
 * packet header before passing the payload to answer. answer dispatches the commands. Upload init
 * puts either the manifest page or a stored log, compressed on request, into upload_, and block
 * requests then hand it out 252 bytes at a time. frame wraps each reply as an 01 FF packet,
 * SLIP-encodes it and splits it into notifications. add, receive and the counters take lock_, and
 * the private helpers run under the lock that receive holds.
 */
#include "shearwater/petrel_double.h"

#include <algorithm>
#include <cstdio>

namespace qvl::realdc::shearwater {

namespace {

// SLIP
constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;

// Commands and their answers
constexpr uint8_t kReadId = 0x22;
constexpr uint8_t kWriteId = 0x2E;
constexpr uint8_t kUploadInit = 0x35;
constexpr uint8_t kUploadBlock = 0x36;
constexpr uint8_t kUploadQuit = 0x37;
// For example, read 0x22 is answered by 0x62.
constexpr uint8_t kAnswerOffset = 0x40;  // an answer is its command plus this
constexpr uint8_t kNak = 0x7F;
// Compares against the compression byte of an upload request and is also sent back in the upload
// init answer.
constexpr uint8_t kCompressed = 0x10;

constexpr uint16_t kIdSerial = 0x8010;
constexpr uint16_t kIdFirmware = 0x8011;
constexpr uint16_t kIdLogUpload = 0x8021;
constexpr uint16_t kIdModel = 0x8060;
constexpr uint16_t kIdShutdown = 0x9020;

constexpr uint32_t kManifestAddress = 0xE0000000;
constexpr size_t kManifestSize = 0x600;
constexpr size_t kRecordSize = 0x20;
constexpr uint32_t kLogArea = 0xC0000000;  // Predator-like log format
// 252 bytes are 2016 bits, exactly 224 nine-bit codes, so no code is split across blocks.
constexpr size_t kBlockData = 252;         // 28 groups of 9 bytes: whole 9-bit codes
constexpr size_t kLogBlock = 128;
constexpr size_t kSampleSize = 32;

// Big-endian, high byte first; put32 and get32 keep the same order.
void put16(Bytes& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

void put32(Bytes& out, size_t at, uint32_t value) {
    put16(out, at, value >> 16);
    put16(out, at + 2, value & 0xFFFF);
}

uint32_t get32(const Bytes& in, size_t at) {
    return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
           static_cast<uint32_t>(in[at + 2]) << 8 | in[at + 3];
}

// The upload compression: each byte from the 33rd on is XORed with the one 32
// before it, then the stream is written as 9-bit codes (0x100 | byte for a
// byte, 1..255 for a run of zero bytes, 0 for the end), most significant bit first.
Bytes compress(const Bytes& log) {
    Bytes xored = log;
    // Reads from the unchanged log, so each byte is XORed with the raw byte 32 before it; the
    // first 32 bytes stay as they are.
    for (size_t i = 32; i < log.size(); ++i) xored[i] = log[i] ^ log[i - 32];

    std::vector<uint16_t> codes;
    for (size_t i = 0; i < xored.size();) {
        if (xored[i] != 0) {
            codes.push_back(static_cast<uint16_t>(0x100 | xored[i++]));
            continue;
        }
        uint16_t run = 0;
        // Runs are at least 1, because this point is reached only on a zero byte, and at most 255,
        // so 300 zeros become the codes 255 and 45.
        while (i < xored.size() && xored[i] == 0 && run < 255) {
            ++run;
            ++i;
        }
        codes.push_back(run);
    }
    // The padding zeros are more end codes.
    codes.push_back(0);
    while (codes.size() % 8 != 0) codes.push_back(0);  // whole bytes, whole codes

    // Every 8 codes take 72 bits, exactly 9 bytes, so this division is exact.
    Bytes packed(codes.size() * 9 / 8, 0);
    size_t bit = 0;
    for (uint16_t code : codes) {
        // Bit 8 of the code comes first, so 0x1AB is written as 1 1010 1011.
        for (int b = 8; b >= 0; --b, ++bit) {
            if (code >> b & 1) packed[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    return packed;
}

// The codes used here are 0x13 for a malformed request, 0x31 for an unknown identifier or address,
// 0x24 for a block that is out of order or past the end, and 0x11 for an unknown command.
Bytes nak(uint8_t command, uint8_t code) {
    return {kNak, command, code};
}

}  // namespace

uint16_t Dive::max_depth_m() const {
    uint16_t deepest = 0;
    for (const Sample& s : samples) deepest = std::max(deepest, s.depth_dm);
    // Rounds to the nearest metre: 305 dm gives 31 and 304 dm gives 30.
    return static_cast<uint16_t>((deepest + 5) / 10);
}

uint32_t Dive::duration_min() const {
    // 10 s per sample, rounded up: 7 samples are 70 s, which gives 2 minutes.
    return static_cast<uint32_t>((samples.size() * 10 + 59) / 60);
}

Bytes dive_log(const Dive& dive, const Identity& identity) {
    // The log opens with a 128-byte record and is followed by 32 bytes per sample and two more
    // 128-byte records, so 10 samples give 704 bytes.
    Bytes log(kLogBlock, 0);
    log[0] = log[1] = 0xFF;  // not the native format
    log[4] = 30;             // gradient factors
    log[5] = 85;
    // The start goes at bytes 12 to 15, and manifest reads it back from there.
    put32(log, 12, dive.start);
    log[20] = 21;          // gas 1: air
    put16(log, 47, 1013);  // surface pressure, mbar
    put16(log, 83, 1025);  // water density
    log[112] = 6;          // open circuit, recreational
    log[127] = 8;          // log version

    for (const Sample& s : dive.samples) {
        Bytes sample(kSampleSize, 0);
        put16(sample, 0, s.depth_dm);
        sample[7] = 21;     // breathing air
        sample[9] = 99;     // no-stop time, minutes
        sample[11] = 0x10;  // open circuit
        // A negative int8 temperature is stored as its two's-complement byte.
        sample[13] = static_cast<uint8_t>(s.temperature_c);
        put16(sample, 19, 0xFFFF);  // no transmitters
        sample[21] = 0xFF;
        put16(sample, 27, 0xFFFF);
        log.insert(log.end(), sample.begin(), sample.end());
    }

    Bytes closing(kLogBlock, 0);
    // FFFE marks the closing record and FFFD marks the final record.
    put16(closing, 0, 0xFFFE);
    put16(closing, 4, dive.max_depth_m());
    put16(closing, 6, dive.duration_min());
    log.insert(log.end(), closing.begin(), closing.end());

    Bytes final_record(kLogBlock, 0);
    put16(final_record, 0, 0xFFFD);
    put32(final_record, 2, identity.serial);
    final_record[10] = identity.firmware;
    final_record[13] = identity.model;
    log.insert(log.end(), final_record.begin(), final_record.end());
    return log;
}

PetrelDouble::PetrelDouble(Identity identity, size_t notification_size)
    : identity_(identity), notification_size_(notification_size) {}

void PetrelDouble::add(const Dive& dive) {
    std::lock_guard guard(lock_);
    // Logs are packed end to end: the first sits at 0, and after a 704-byte log the next sits at
    // 704.
    const uint32_t address =
        logs_.empty() ? 0 : addresses_.back() + static_cast<uint32_t>(logs_.back().size());
    logs_.push_back(dive_log(dive, identity_));
    addresses_.push_back(address);
    // Putting the new index at the front makes the manifest list the last added dive first.
    newest_first_.insert(newest_first_.begin(), logs_.size() - 1);
}

std::vector<Bytes> PetrelDouble::receive(const Bytes& written) {
    std::lock_guard guard(lock_);
    // written[1] is the frame's index within the current packet, counted from 0 and reset after
    // each END. A mismatch throws away the partial packet. written[0] is not checked.
    if (written.size() < 2 || written[1] != expected_frame_) {
        ++framing_errors_;
        incoming_.clear();
        escaped_ = false;
        expected_frame_ = 0;
        return {};
    }
    ++expected_frame_;
    // SLIP data starts after the two-byte frame header.
    for (size_t i = 2; i < written.size(); ++i) {
        const uint8_t c = written[i];
        if (escaped_) {
            escaped_ = false;
            // An ESC followed by anything other than DC or DD drops both bytes, counts an error
            // and lets decoding go on.
            if (c != kEscEnd && c != kEscEsc) {
                ++framing_errors_;
                continue;
            }
            incoming_.push_back(c == kEscEnd ? kEnd : kEsc);
        } else if (c == kEsc) {
            escaped_ = true;
        } else if (c != kEnd) {
            incoming_.push_back(c);
        } else if (!incoming_.empty()) {
            // Both branches below return, so any bytes after the END in the same write are
            // dropped.
            Bytes packet = std::move(incoming_);
            incoming_.clear();
            expected_frame_ = 0;
            // Host to computer: FF 01, length of the payload plus one, 00, payload.
            if (packet.size() < 5 || packet[0] != 0xFF || packet[1] != 0x01 || packet[3] != 0 ||
                packet[2] != packet.size() - 3) {
                ++framing_errors_;
                return {};
            }
            std::optional<Bytes> reply = answer(Bytes(packet.begin() + 4, packet.end()));
            // A nullopt reply, after shutdown, produces no notifications.
            return reply ? frame(*reply) : std::vector<Bytes>{};
        }
    }
    return {};
}

std::optional<Bytes> PetrelDouble::answer(const Bytes& request) {
    // The packet check in receive guarantees that the request holds at least this byte.
    const uint8_t command = request[0];
    switch (command) {
        case kReadId: {
            // Exactly the command and a big-endian two-byte identifier.
            if (request.size() != 3) return nak(command, 0x13);
            const uint16_t id = static_cast<uint16_t>(request[1] << 8 | request[2]);
            std::optional<Bytes> value = read_identifier(id);
            if (!value) return nak(command, 0x31);
            Bytes reply{static_cast<uint8_t>(command + kAnswerOffset), request[1], request[2]};
            reply.insert(reply.end(), value->begin(), value->end());
            return reply;
        }
        case kWriteId: {
            if (request.size() < 3) return nak(command, 0x13);
            const uint16_t id = static_cast<uint16_t>(request[1] << 8 | request[2]);
            // Shutdown gets no answer; any other identifier write is acknowledged with an echo,
            // whatever its value.
            if (id == kIdShutdown) {
                shutdown_ = true;
                return std::nullopt;  // the computer switches its radio off
            }
            return Bytes{static_cast<uint8_t>(command + kAnswerOffset), request[1], request[2]};
        }
        case kUploadInit:
            return begin_upload(request);
        case kUploadBlock:
            if (request.size() != 2) return nak(command, 0x13);
            return next_block(request[1]);
        case kUploadQuit:
            // Quitting discards the upload state and answers 77 00.
            upload_.reset();
            return Bytes{static_cast<uint8_t>(command + kAnswerOffset), 0x00};
        default:
            return nak(command, 0x11);
    }
}

std::optional<Bytes> PetrelDouble::read_identifier(uint16_t id) const {
    switch (id) {
        case kIdSerial: {
            char text[9];
            // Eight uppercase hex digits with no terminator; the default 0x2A4F11C3 reads
            // "2A4F11C3".
            std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(identity_.serial));
            return Bytes(text, text + 8);
        }
        case kIdFirmware: {
            char text[4];
            // 0x92 becomes "V92".
            std::snprintf(text, sizeof text, "V%02X", static_cast<unsigned>(identity_.firmware));
            return Bytes(text, text + 3);
        }
        case kIdModel:
            return Bytes{identity_.model};
        case kIdLogUpload: {
            // 01, then the log area address in big-endian, then four zero bytes.
            Bytes value(9, 0);
            value[0] = 0x01;
            put32(value, 1, kLogArea);
            return value;
        }
        default:
            return std::nullopt;
    }
}

Bytes PetrelDouble::begin_upload(const Bytes& request) {
    // The expected layout is the command, a compression byte, 0x34 and a 4-byte address, 10 bytes
    // in all; any compression byte other than 0x10 means uncompressed.
    if (request.size() != 10 || request[2] != 0x34) return nak(kUploadInit, 0x13);
    const bool compressed = request[1] == kCompressed;
    const uint32_t address = get32(request, 3);
    Upload upload;
    if (address == kManifestAddress) {
        upload.payload = manifest();
    } else {
        // Stored addresses are relative to the log area, so 0xC00002C0 looks up 0x2C0.
        const auto found = std::find(addresses_.begin(), addresses_.end(), address - kLogArea);
        if (address < kLogArea || found == addresses_.end()) return nak(kUploadInit, 0x31);
        const Bytes& log = logs_[static_cast<size_t>(found - addresses_.begin())];
        // The manifest is never compressed, and only dive logs count as uploads.
        upload.payload = compressed ? compress(log) : log;
        ++dive_uploads_;
    }
    // A new init replaces any unfinished upload and restarts block numbering at 1.
    upload_ = std::move(upload);
    return Bytes{kUploadInit + kAnswerOffset, kCompressed, static_cast<uint8_t>(kBlockData)};
}

Bytes PetrelDouble::next_block(uint8_t block) {
    // Blocks must come in order from 1. A 1536-byte manifest gives blocks 1 to 6 of 252 bytes and
    // block 7 of 24 bytes; a request for block 8 gets a NAK.
    if (!upload_ || block != upload_->next_block || upload_->offset >= upload_->payload.size()) {
        return nak(kUploadBlock, 0x24);
    }
    const size_t n = std::min(kBlockData, upload_->payload.size() - upload_->offset);
    Bytes reply{kUploadBlock + kAnswerOffset, block};
    const auto from = upload_->payload.begin() + static_cast<std::ptrdiff_t>(upload_->offset);
    reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(n));
    upload_->offset += n;
    ++upload_->next_block;
    return reply;
}

Bytes PetrelDouble::manifest() const {
    // 0x600 bytes hold 48 records of 32 bytes; dives past the 48th newest are left out, and unused
    // records stay FF.
    Bytes page(kManifestSize, 0xFF);
    size_t at = 0;
    for (size_t index : newest_first_) {
        if (at + kRecordSize > page.size()) break;
        const Bytes& log = logs_[index];
        std::fill_n(page.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize, 0);
        // Each record has the A5C4 marker, the start time at offset 4 and the log address at
        // offset 20; the other bytes are zero.
        put16(page, at, 0xA5C4);
        put32(page, at + 4, get32(log, 12));  // the dive's start identifies it
        put32(page, at + 20, addresses_[index]);
        at += kRecordSize;
    }
    return page;
}

std::vector<Bytes> PetrelDouble::frame(const Bytes& reply) const {
    // Computer to host: 01 FF, length of the payload plus one, 00, payload.
    Bytes packet{0x01, 0xFF, static_cast<uint8_t>(reply.size() + 1), 0x00};
    packet.insert(packet.end(), reply.begin(), reply.end());
    Bytes slip;
    for (uint8_t c : packet) {
        if (c == kEnd || c == kEsc) {
            slip.push_back(kEsc);
            slip.push_back(c == kEnd ? kEscEnd : kEscEsc);
        } else {
            slip.push_back(c);
        }
    }
    // END appears only once, closing the packet.
    slip.push_back(kEnd);

    // Each notification: the number of frames, this frame's index, then SLIP bytes.
    const size_t room = notification_size_ - 2;
    const size_t frames = (slip.size() + room - 1) / room;
    std::vector<Bytes> notifications;
    for (size_t i = 0; i < frames; ++i) {
        Bytes n{static_cast<uint8_t>(frames), static_cast<uint8_t>(i)};
        const auto from = slip.begin() + static_cast<std::ptrdiff_t>(i * room);
        const size_t count = std::min(room, slip.size() - i * room);
        n.insert(n.end(), from, from + static_cast<std::ptrdiff_t>(count));
        notifications.push_back(std::move(n));
    }
    return notifications;
}

int PetrelDouble::dive_uploads() const {
    // The lock lets another thread read the counters while receive runs.
    std::lock_guard guard(lock_);
    return dive_uploads_;
}

bool PetrelDouble::shutdown_received() const {
    std::lock_guard guard(lock_);
    return shutdown_;
}

int PetrelDouble::framing_errors() const {
    std::lock_guard guard(lock_);
    return framing_errors_;
}

}  // namespace qvl::realdc::shearwater

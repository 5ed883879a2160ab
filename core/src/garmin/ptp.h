// PTP/MTP constants and the byte layouts the watch client reads and writes.
// All multi-byte values are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvl::garmin {

inline constexpr uint16_t kGarminVendorId = 0x091E;

inline constexpr uint16_t kPtpResponseOk = 0x2001;
inline constexpr uint16_t kFormatAssociation = 0x3001;  // a folder
inline constexpr uint16_t kCancellationCode = 0x4001;
inline constexpr uint32_t kRootParent = 0xFFFFFFFF;

inline constexpr uint16_t kOpOpenSession = 0x1002;
inline constexpr uint16_t kOpCloseSession = 0x1003;
inline constexpr uint16_t kOpGetStorageIds = 0x1004;
inline constexpr uint16_t kOpGetObjectHandles = 0x1007;
inline constexpr uint16_t kOpGetObjectInfo = 0x1008;
inline constexpr uint16_t kOpGetObject = 0x1009;
inline constexpr uint16_t kOpGetPartialObject = 0x101B;

inline constexpr uint16_t kContainerCommand = 1;
inline constexpr uint16_t kContainerData = 2;
inline constexpr uint16_t kContainerResponse = 3;
inline constexpr size_t kContainerHeaderSize = 12;
// The largest container length believed; more means the stream is out of phase.
inline constexpr uint32_t kMaxContainerLength = 64u * 1024 * 1024;

// The part of an ObjectInfo dataset the system uses.
struct ObjectInfo {
    std::string name;   // Filename
    uint32_t size = 0;  // ObjectCompressedSize
    bool is_folder = false;

    bool operator==(const ObjectInfo&) const = default;
};

uint16_t read_u16(std::span<const uint8_t> bytes, size_t at);
uint32_t read_u32(std::span<const uint8_t> bytes, size_t at);

// A command container: length, type 1, the operation, the transaction id, the parameters.
std::vector<uint8_t> command_container(uint16_t code, uint32_t transaction_id,
                                       std::span<const uint32_t> parameters);

// A PTP array of unsigned 32-bit values: as many items as the count says and the bytes hold.
std::vector<uint32_t> decode_u32_array(std::span<const uint8_t> bytes);

// An ObjectInfo dataset; none when it is 52 bytes or shorter. Surrogates in the
// name become '?'.
std::optional<ObjectInfo> decode_object_info(std::span<const uint8_t> bytes);

}  // namespace qvl::garmin

// The embedded asset table: the files of the page folder, each stored as one
// brotli stream under its path key ("/import.html"), in a perfect-hash map
// generated at build time (tools/asset_packer.cpp). Look-ups decompress afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::config {

// One slot of the generated map; an empty slot has an empty key.
struct AssetEntry {
    std::string_view key;
    const unsigned char* stored = nullptr;
    size_t stored_size = 0;
    size_t plain_size = 0;
};

// The generated static data: slots indexed by slot_of(key, seed, slots.size()).
struct AssetTableData {
    uint32_t seed = 0;
    std::span<const AssetEntry> slots;
    // Content-security-policy script hashes, "'sha256-<base64>'".
    std::span<const std::string_view> script_hashes;
};

// FNV-1a over the seed and the key, then mixed so that every bit of the seed
// reaches the low bits; the slot is the hash modulo the slot count. Shared by
// the packer (to search a seed without collisions) and the look-up.
constexpr uint32_t asset_key_hash(std::string_view key, uint32_t seed) {
    uint32_t hash = 2166136261u;
    const auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<unsigned char>(seed >> shift));
    for (const char c : key) add(static_cast<unsigned char>(c));
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

class AssetTable {
public:
    explicit AssetTable(const AssetTableData& data) : data_(data) {}

    // The plain bytes of `key`, or nothing when the key is absent or its
    // stream does not decompress. Every call returns a buffer of its own.
    std::optional<std::vector<unsigned char>> get(std::string_view key) const;

    std::vector<std::string_view> keys() const;
    std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }
    // Per-page script hashes; this build has none.
    const std::map<std::string, std::vector<std::string>>& page_hashes() const {
        return page_hashes_;
    }

private:
    const AssetEntry* find(std::string_view key) const;

    AssetTableData data_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The table generated from the page folder this program was linked with.
const AssetTableData& embedded_asset_data();

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace qvl::config

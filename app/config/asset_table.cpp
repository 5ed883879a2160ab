/*
 * Reads the embedded asset table. find hashes the key with the table's seed to a single slot and
 * accepts it only if that slot holds the same key. get decompresses that slot's brotli stream into
 * a fresh buffer of the recorded plain size. keys lists the occupied slots, and content_type_for
 * maps a key's extension to a content type.
 */
#include "asset_table.h"

#include <brotli/decode.h>

namespace qvl::config {

const AssetEntry* AssetTable::find(std::string_view key) const {
    if (data_.slots.empty()) return nullptr;
    // There is one probe and no chaining: with 8 slots, a key hashing to 21 is looked for only in
    // slot 5.
    const size_t slot = asset_key_hash(key, data_.seed) % data_.slots.size();
    const AssetEntry& entry = data_.slots[slot];
    // A null stream marks an empty slot, and a different key there means the key is absent.
    if (entry.stored == nullptr || entry.key != key) return nullptr;
    return &entry;
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    std::vector<unsigned char> plain(entry->plain_size);
    size_t decoded_size = plain.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry->stored_size, entry->stored, &decoded_size, plain.data());
    // Decoding to any length other than the recorded plain size counts as failure, as does any
    // non-success result.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry->plain_size) {
        return std::nullopt;
    }
    return plain;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> keys;
    for (const AssetEntry& entry : data_.slots) {
        if (entry.stored != nullptr) keys.push_back(entry.key);
    }
    return keys;
}

std::string_view content_type_for(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},     {".htm", "text/html"},  {".mjs", "text/javascript"},
        {".js", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
        {".woff2", "font/woff2"},   {".woff", "font/woff"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    // The first matching suffix wins, and the match is case-sensitive, so "/logo.PNG" falls
    // through to application/octet-stream.
    for (const Type& type : kTypes) {
        if (key.ends_with(type.extension)) return type.content_type;
    }
    return "application/octet-stream";
}

}  // namespace qvl::config

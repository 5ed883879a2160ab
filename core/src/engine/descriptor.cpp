/*
 * Wraps libdivecomputer's descriptor texts and its descriptor iteration, so callers get copied
 * strings and handles that free themselves.
 */
#include "engine/descriptor.h"

#include "common/utf8.h"

namespace qvl::engine {
namespace {

// A null text becomes an empty string, so a missing vendor and an empty one read alike.
std::string lossy_or_empty(const char* text) {
    return text == nullptr ? std::string() : text::utf8_lossy(text);
}

}  // namespace

std::string descriptor_vendor(const dc_descriptor_t* descriptor) {
    return lossy_or_empty(dc_descriptor_get_vendor(descriptor));
}

std::string descriptor_product(const dc_descriptor_t* descriptor) {
    return lossy_or_empty(dc_descriptor_get_product(descriptor));
}

void walk_descriptors(dc_context_t* context, const std::function<bool(DescriptorPtr&)>& visit) {
    dc_iterator_t* raw_iterator = nullptr;
    if (dc_descriptor_iterator_new(&raw_iterator, context) != DC_STATUS_SUCCESS) return;
    const IteratorPtr iterator(raw_iterator);
    dc_descriptor_t* raw = nullptr;
    while (dc_iterator_next(iterator.get(), &raw) == DC_STATUS_SUCCESS) {
        // Taking ownership at each step frees any descriptor the visitor leaves in place before
        // the next one is fetched.
        DescriptorPtr descriptor(raw);
        if (!visit(descriptor)) break;
    }
}

}  // namespace qvl::engine

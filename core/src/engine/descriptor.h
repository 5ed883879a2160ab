// Owning handles and walks over libdivecomputer's descriptor list.
#pragma once

#include <libdivecomputer/descriptor.h>

#include <functional>
#include <memory>
#include <string>

namespace qvl::engine {

struct DescriptorFree {
    void operator()(dc_descriptor_t* descriptor) const { dc_descriptor_free(descriptor); }
};
struct IteratorFree {
    void operator()(dc_iterator_t* iterator) const { dc_iterator_free(iterator); }
};
using IteratorPtr = std::unique_ptr<dc_iterator_t, IteratorFree>;

// A descriptor this code owns; freed with dc_descriptor_free.
using DescriptorPtr = std::unique_ptr<dc_descriptor_t, DescriptorFree>;

// A descriptor answered by a look-up, with its texts already copied.
struct FoundDescriptor {
    std::string vendor;
    std::string product;
    DescriptorPtr descriptor;
};

// The vendor and product texts: invalid UTF-8 replaced, a missing text empty.
std::string descriptor_vendor(const dc_descriptor_t* descriptor);
std::string descriptor_product(const dc_descriptor_t* descriptor);

// Walks the descriptor list in library order. `visit` may move the descriptor
// out to keep it; whatever it leaves behind is freed at once. Answering false
// ends the walk. A list that cannot be walked visits nothing.
void walk_descriptors(dc_context_t* context, const std::function<bool(DescriptorPtr&)>& visit);

}  // namespace qvl::engine

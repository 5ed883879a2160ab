// The generic iterator behind descriptor and USB HID iteration.
#include <libdivecomputer/iterator.h>

#include <new>

#include "internal.h"

// Owns its source; deleting the iterator in dc_iterator_free destroys the source with it.
struct dc_iterator_t {
    std::unique_ptr<qvl_standin::internal::IteratorSource> source;
};

namespace qvl_standin::internal {

// Counts the new iterator in live().iterators, balanced by dc_iterator_free. On allocation failure
// *out is untouched and the source is destroyed.
dc_status_t make_iterator(dc_iterator_t** out, std::unique_ptr<IteratorSource> source) {
    auto* iterator = new (std::nothrow) dc_iterator_t{std::move(source)};
    if (iterator == nullptr) return DC_STATUS_NOMEMORY;
    ++live().iterators;
    *out = iterator;
    return DC_STATUS_SUCCESS;
}

}  // namespace qvl_standin::internal

extern "C" {

dc_status_t dc_iterator_next(dc_iterator_t* iterator, void* item) {
    if (iterator == nullptr || item == nullptr) return DC_STATUS_INVALIDARGS;
    // item is opaque here, and what it must point to is set by the source; the HID source, for
    // example, writes a dc_usbhid_device_t* through it.
    return iterator->source->next(item);
}

dc_status_t dc_iterator_free(dc_iterator_t* iterator) {
    if (iterator == nullptr) return DC_STATUS_SUCCESS;
    delete iterator;
    --qvl_standin::internal::live().iterators;
    return DC_STATUS_SUCCESS;
}

}  // extern "C"

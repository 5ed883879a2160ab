// Asio's allocator configuration as one file sees it; compiled twice, once
// including a standard header before Asio (QVL_STD_FIRST) and once not.
#if QVL_STD_FIRST
#include <cstdlib>
#endif

#include <asio/detail/config.hpp>

namespace qvl::toolchain_test {

bool QVL_PROBE_NAME() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

}  // namespace qvl::toolchain_test

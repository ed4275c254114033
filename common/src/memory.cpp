#include <brelix/memory.hpp>

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brelix::common {

void advise_large_pages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
    // Offsets from `data`, so the pointer handed on is derived from it.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t skip = (large_page - start % large_page) % large_page;
    const std::uintptr_t end = (start + size) & ~(large_page - 1);
    // The advice only marks the range; a refusal (no transparent huge pages) leaves it as it was.
    if (start + skip < end) (void)madvise(static_cast<char*>(data) + skip, end - (start + skip), MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace brelix::common

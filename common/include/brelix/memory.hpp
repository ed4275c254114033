#pragma once
// Advice to the system about large blocks of memory (memory.cpp): the one place in common/ that
// calls the operating system, and only ever to advise, never to decide.

#include <cstddef>

namespace brelix::common {

// Asks that the whole 2 MiB pages inside [data, data + size) be backed by large pages when they
// are first touched. For a large block filled at once on a system where every fresh 4 KiB page
// costs a fault; a hint only: where it is not supported, or refused, nothing changes.
void advise_large_pages(void* data, std::size_t size) noexcept;

}  // namespace brelix::common

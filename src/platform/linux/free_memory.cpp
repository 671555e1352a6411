#include "platform/free_memory.hpp"

#include <malloc.h>

namespace tallowen::platform {

// glibc gives each thread that allocates an arena of its own, up to eight per core; the window's threads mostly
// wait, and every arena keeps pages of its own.
void share_heap_arenas() { static_cast<void>(::mallopt(M_ARENA_MAX, 2)); }

// A trim hands back the whole free pages of every arena, not only the top of the main heap.
void release_free_memory() { static_cast<void>(::malloc_trim(0)); }

// Setting the threshold turns off glibc's raising of it after each large block freed.
void unpool_large_blocks() { static_cast<void>(::mallopt(M_MMAP_THRESHOLD, 128 * 1024)); }

}  // namespace tallowen::platform

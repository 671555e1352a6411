// How much free heap the program keeps.
#pragma once

namespace tallowen::platform {

// Lets all threads share two heap arenas instead of one each; called first thing, before threads start.
void share_heap_arenas();

// Returns the pages the heap holds free (start-up's short-lived buffers) to the system; best effort.
void release_free_memory();

// Serves every block of 128 KiB or more from pages of its own, handed back to the system as soon as it is freed
// (instead of the heap keeping the largest buffers it has seen for later).
void unpool_large_blocks();

}  // namespace tallowen::platform

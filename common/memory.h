// Process-wide settings of the C allocator.
#pragma once

namespace tarn {

// Keeps the allocator to a small, fixed number of arenas. By default glibc gives threads up to eight
// arenas per core; with a measurement loop and an I/O worker per sensor, each arena keeps its own
// free memory, and the resident size creeps up for hours after start while the heap in use stays
// flat. Two arenas are plenty for threads that mostly sleep. Call first thing in main, before any
// thread starts; a MALLOC_ARENA_MAX set in the environment wins. Does nothing on other C libraries.
void LimitAllocatorArenas();

}  // namespace tarn

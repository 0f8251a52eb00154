/*
 * Caps glibc's malloc arenas at two through mallopt, unless MALLOC_ARENA_MAX is already set in the
 * environment.
 */
#include "common/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarn {

namespace {
constexpr int kAllocatorArenas = 2;
}  // namespace

void LimitAllocatorArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace tarn

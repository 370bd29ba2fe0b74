#include "server/allocator_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace tavro::server {

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace tavro::server

#pragma once

// The C library's allocator gives each thread that meets contention an arena
// of its own, up to eight per core. The server runs some seventy threads
// (gRPC, the engine's workers, pools and timers), and memory freed in one
// arena is reused only there: a long run of small statements spreads live
// blocks over every arena and resident memory climbs by tens of MiB with no
// leak behind it. Capping the arenas keeps resident memory near what is in
// use. An operator's own MALLOC_ARENA_MAX wins.

namespace tavro::server {

inline constexpr int kAllocatorArenas = 4;

// Call first thing in main, before any thread starts.
void limit_allocator_arenas();

}  // namespace tavro::server

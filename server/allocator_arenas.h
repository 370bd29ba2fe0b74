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

// Result batches and Flight messages are blocks of one to a few MiB,
// allocated and freed for every message sent. By default the C library
// maps each such block afresh and unmaps it when freed, and trims the heap
// whenever 128 KiB lie free at its top, so every message's pages are
// faulted in and zeroed again: on a loaded machine that cost more than the
// bytes' own trip through the socket. Blocks below kMmapThreshold come from
// the heap instead, and up to kTrimThreshold free at an arena's top is
// kept for the next message (with the arenas capped, a bounded amount).
// An operator's own MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or
// GLIBC_TUNABLES wins.
inline constexpr int kMmapThreshold = 32 << 20;
inline constexpr int kTrimThreshold = 32 << 20;
void keep_message_blocks_in_heap();

}  // namespace tavro::server

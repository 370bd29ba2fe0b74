#pragma once

// Length buckets and token-budget chunks. Every text batch is padded to the
// bucket of its longest sequence, so a model sees few distinct shapes: each
// power-of-two range [p, 2p) is split into eight buckets, every bucket a
// multiple of 8, and nothing exceeds the limit. Rows are then numbered into
// consecutive chunks whose row count and padded token volume stay within a
// budget; the first row of a chunk is never measured, so no row is refused.

#include <cstdint>

namespace tavro::numerics {

// The bucketed length of n under limit; 0 for n = 0, n itself for limit 0.
std::uint64_t round_up_size_class(std::uint64_t limit, std::uint64_t n);

struct ChunkBudget {
  std::uint64_t rows = 0;
  std::uint64_t tokens = 0;
};

// The running state of assign_chunk, one per input stream; it only moves
// forward.
struct ChunkAssigner {
  bool started = false;
  std::uint64_t chunk = 0;
  std::uint64_t rows_in_chunk = 0;
  std::uint32_t max_cost = 0;
  ChunkBudget budget;
  // Limit handed to round_up_size_class; 0 measures chunks unbucketed.
  std::uint64_t bucket_limit = 0;
};

// The chunk index of the next row, whose token cost is `cost`.
std::uint64_t assign_chunk(ChunkAssigner& state, std::uint32_t cost);

}  // namespace tavro::numerics

#include "numerics/size_class.h"

#include <algorithm>
#include <bit>

namespace tavro::numerics {

std::uint64_t round_up_size_class(std::uint64_t limit, std::uint64_t n) {
  if (n == 0) return 0;
  if (limit == 0) return n;
  const std::uint64_t x = std::clamp<std::uint64_t>(n, 8, std::max<std::uint64_t>(limit, 8));
  const std::uint64_t p = std::bit_floor(x);
  const std::uint64_t step = std::max<std::uint64_t>(1, p / 8);
  // x lies in [p, 2p), so neither sum can overflow below 2^64 unless p is
  // the top power of two; the checked forms keep that case at the limit.
  std::uint64_t r = 0;
  if (__builtin_add_overflow(p, step * ((x - p + step - 1) / step), &r)) return limit;
  std::uint64_t rounded = 0;
  if (__builtin_add_overflow(r, 7, &rounded)) return limit;
  rounded &= ~std::uint64_t{7};
  return std::min(rounded, limit);
}

std::uint64_t assign_chunk(ChunkAssigner& state, std::uint32_t cost) {
  if (!state.started) {
    state.started = true;
    state.chunk = 0;
    state.rows_in_chunk = 1;
    state.max_cost = cost;
    return 0;
  }
  const std::uint32_t m = std::max(state.max_cost, cost);
  std::uint64_t padded = 0;
  if (m != 0) padded = state.bucket_limit == 0 ? m : round_up_size_class(state.bucket_limit, m);
  const std::uint64_t c = state.rows_in_chunk + 1;
  std::uint64_t volume = 0;
  const bool fits = c <= state.budget.rows && !__builtin_mul_overflow(c, padded, &volume) &&
                    volume <= state.budget.tokens;
  if (fits) {
    state.rows_in_chunk = c;
    state.max_cost = m;
  } else {
    state.chunk += 1;
    state.rows_in_chunk = 1;
    state.max_cost = cost;
  }
  return state.chunk;
}

}  // namespace tavro::numerics

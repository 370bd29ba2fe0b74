#pragma once

// Internal to db/index: the threads that search the segments of one table
// version side by side. The pool is process-wide and small (a bounded
// share of the machine's cores, never more than kMaxSearchHelpers), and
// the calling thread always takes part: a search never waits for a pool
// thread to become free, it only waits for the work a helper has already
// started. With the pool busy, the caller runs every item itself.

#include <cstddef>
#include <functional>

namespace tavro::index {

inline constexpr std::size_t kMaxSearchHelpers = 8;

// Runs body(0) .. body(n - 1), each once, on the caller and on helpers of
// the pool; returns when every call has returned. `body` must not throw.
void run_on_search_pool(std::size_t n, const std::function<void(std::size_t)>& body);

// How many helper threads the pool has.
std::size_t search_pool_helpers();

}  // namespace tavro::index

#include "db/store/statement/change_retry.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace tavro::store {

std::chrono::milliseconds change_back_off(int attempt) {
  constexpr std::chrono::milliseconds kFirst{10};
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto base = kFirst * (1 << std::clamp(attempt - 1, 0, 6));
  return base + std::chrono::milliseconds(
                    std::uniform_int_distribution<std::int64_t>(0, base.count())(rng));
}

}  // namespace tavro::store

#include "db/index/top_k.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/arrow/arrow.h"

namespace tavro::db {
namespace {

constexpr std::array<std::string_view, kPlacedSearchFailureReasons> kLabels = {
    "deadline",  "unreachable",  "refused",  "torn",       "transport",
    "malformed", "caller_fault", "retry_ok", "local_load", "unavailable",
};

std::array<std::atomic<std::uint64_t>, kPlacedSearchFailureReasons> g_failures{};
std::atomic<std::uint64_t> g_ring_empty{0};

}  // namespace

bool row_before(const ScoredRow& a, const ScoredRow& b) {
  bool a_nan = std::isnan(a.score);
  bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score < b.score;
  // std::string compares bytes as unsigned char: a proper prefix sorts first.
  return a.id < b.id;
}

TopK::TopK(std::size_t k, std::size_t expected_rows) : k_(k) {
  heap_.reserve(std::min(k, expected_rows));
}

void TopK::push(ScoredRow row) {
  if (k_ == 0) return;
  if (heap_.size() < k_) {
    heap_.push_back(std::move(row));
    std::push_heap(heap_.begin(), heap_.end(), row_before);
    return;
  }
  if (!row_before(row, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), row_before);
  heap_.back() = std::move(row);
  std::push_heap(heap_.begin(), heap_.end(), row_before);
}

std::vector<ScoredRow> TopK::into_sorted() && {
  std::stable_sort(heap_.begin(), heap_.end(), row_before);
  return std::move(heap_);
}

Result<std::int32_t> vector_column_width(const arrow::Schema& schema, std::string_view table) {
  auto refuse = [&](std::string found, std::string supported) {
    return fail(TavroError::IncompatibleFormat{fmt::format("{}.vector", table), std::move(found),
                                               std::move(supported)});
  };
  const arrow::Field* vector = nullptr;
  for (const auto& f : schema.fields()) {
    if (f->name() == "vector") {
      vector = f.get();
      break;
    }
  }
  if (!vector) return refuse("missing", "FixedSizeList<Float32>");
  const auto& type = *vector->type();
  if (type.id() != arrow::TypeId::FixedSizeList)
    return refuse(type.to_string(), "FixedSizeList<Float32>");
  if (type.width() <= 0)
    return refuse(fmt::format("{}", type.width()), "a positive FixedSizeList width");
  return type.width();
}

std::string_view label(PlacedSearchFailure reason) {
  return kLabels[static_cast<std::size_t>(reason)];
}

void count_placed_search_failure(PlacedSearchFailure reason) {
  g_failures[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::uint64_t> placed_search_failures(std::string_view text) {
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    if (kLabels[i] == text) return g_failures[i].load(std::memory_order_relaxed);
  }
  return std::nullopt;
}

void count_placement_ring_empty() {
  g_ring_empty.fetch_add(1, std::memory_order_relaxed);
}
std::uint64_t placement_ring_empty_total() {
  return g_ring_empty.load(std::memory_order_relaxed);
}

}  // namespace tavro::db

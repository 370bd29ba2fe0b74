#pragma once

// Turns one index segment's rows into an AnnSidecar: rows are collected as
// they are pushed, and finish() derives the binary thresholds (the median
// of each dimension over the first 100000 rows), fills a new graph in key
// order on the calling thread, and keeps the exact vectors of a quantised
// segment for rescoring.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/index/ann/ann_sidecar.h"

namespace tavro::index {

// Rows sampled per dimension for the binary thresholds.
inline constexpr std::size_t kThresholdSample = 100000;

class AnnSidecarBuilder {
 public:
  [[nodiscard]] static Result<AnnSidecarBuilder> create(std::uint64_t dimensions,
                                                        const config::AnnIndexConfig& config,
                                                        config::StoragePrecision precision);

  // A vector of another width is refused and leaves the builder as it was.
  [[nodiscard]] Status push(std::string row_id, std::span<const float> vector);
  [[nodiscard]] Result<AnnSidecar> finish() &&;

  std::size_t rows() const { return row_ids_.size(); }

 private:
  AnnSidecarBuilder() = default;
  std::unique_ptr<HnswIndex> index_;
  std::vector<std::string> row_ids_;
  std::vector<float> exact_vectors_;
  std::uint64_t dimensions_ = 0;
  config::StoragePrecision precision_ = config::StoragePrecision::F32;
};

// The per-dimension medians of the sample, in IEEE total order (a NaN is
// sorted, not dropped); empty for width 0.
std::vector<float> median_thresholds(std::span<const float> rows, std::uint64_t dimensions);

}  // namespace tavro::index

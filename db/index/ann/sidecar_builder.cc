#include "db/index/ann/sidecar_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "db/index/ann/binarize.h"

namespace tavro::index {
namespace {

// IEEE 754 total order: −NaN < −∞ < ... < −0 < +0 < ... < +∞ < +NaN.
std::int32_t total_order_key(float v) {
  auto x = std::bit_cast<std::int32_t>(v);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

}  // namespace

std::vector<float> median_thresholds(std::span<const float> rows, std::uint64_t dimensions) {
  if (dimensions == 0) return {};
  const std::size_t m = std::min<std::size_t>(rows.size() / dimensions, kThresholdSample);
  std::vector<float> out(dimensions);
  std::vector<float> column(m);
  for (std::uint64_t d = 0; d < dimensions; ++d) {
    for (std::size_t r = 0; r < m; ++r) column[r] = rows[r * dimensions + d];
    std::sort(column.begin(), column.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    out[d] = m % 2 == 1 ? column[m / 2] : (column[m / 2 - 1] + column[m / 2]) * 0.5f;
  }
  return out;
}

Result<AnnSidecarBuilder> AnnSidecarBuilder::create(std::uint64_t dimensions,
                                                    const config::AnnIndexConfig& config,
                                                    config::StoragePrecision precision) {
  GraphSettings settings{dimensions, precision, config.connectivity, config.build_expansion,
                         config.search_expansion};
  auto index = HnswIndex::create(settings);
  if (!index) return fail(std::move(index.error()));
  AnnSidecarBuilder b;
  b.index_ = std::move(*index);
  b.dimensions_ = dimensions;
  b.precision_ = precision;
  return b;
}

Status AnnSidecarBuilder::push(std::string row_id, std::span<const float> vector) {
  if (vector.size() != dimensions_)
    return fail(TavroError::other(
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimensions_, vector.size())));
  exact_vectors_.insert(exact_vectors_.end(), vector.begin(), vector.end());
  row_ids_.push_back(std::move(row_id));
  return {};
}

Result<AnnSidecar> AnnSidecarBuilder::finish() && {
  const std::size_t rows = row_ids_.size();
  const bool binary = precision_ == config::StoragePrecision::Binary;
  std::optional<std::vector<float>> thresholds;
  if (binary && rows > 0) thresholds = median_thresholds(exact_vectors_, dimensions_);
  if (auto r = index_->reserve(rows); !r) return fail(std::move(r.error()));
  for (std::uint64_t k = 0; k < rows; ++k) {
    std::span<const float> v(exact_vectors_.data() + k * dimensions_, dimensions_);
    Status added =
        binary ? index_->add_bits(k, binarize(v, *thresholds).data()) : index_->add(k, v.data());
    if (!added) return fail(std::move(added.error()));
  }
  // Searches may share the index from as many threads as the machine has;
  // the graph library needs no reservation for that.
  if (auto r = index_->reserve(rows); !r) return fail(std::move(r.error()));

  AnnSidecar s;
  s.index = std::move(index_);
  s.row_keys.reserve(rows);
  for (std::uint64_t k = 0; k < rows; ++k) s.row_keys[row_ids_[k]] = k;
  s.row_ids = std::move(row_ids_);
  if (precision_ != config::StoragePrecision::F32) s.exact_vectors = std::move(exact_vectors_);
  s.thresholds = std::move(thresholds);
  if (s.thresholds) s.threshold_kind = BinaryThresholdKind::Median;
  s.dimensions = dimensions_;
  s.precision = precision_;
  return s;
}

}  // namespace tavro::index

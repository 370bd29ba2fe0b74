// The search side of one loaded or freshly built segment.

#include <fmt/format.h>

#include "db/index/ann/ann_sidecar.h"
#include "db/index/ann/binarize.h"
#include "db/store/write/vector_error.h"

namespace tavro::index {

Result<std::vector<db::ScoredRow>> AnnSidecar::search(std::span<const float> query, std::uint64_t k,
                                                      const RowPredicate* filter) const {
  if (query.size() != dimensions)
    return fail(store::VectorError{store::VectorError::DimensionMismatch{
                                       dimensions, query.size(), std::string("sidecar index")}}
                    .into_store_error());
  const std::uint64_t rows = row_ids.size();
  if (rows == 0 || k == 0) return std::vector<db::ScoredRow>{};
  k = std::min(k, rows);
  std::vector<std::uint8_t> bits;
  const void* q = query.data();
  if (precision == config::StoragePrecision::Binary) {
    if (!thresholds)
      return fail(TavroError::other(
          "Binary search: no threshold τ available — index has not been built or loaded"));
    bits = binarize(query, *thresholds);
    q = bits.data();
  }
  Result<GraphHits> hits = [&] {
    if (!filter) return index->search(q, k, nullptr);
    const KeyFilter admit = [&](std::uint64_t key) {
      return key < rows && (*filter)(row_ids[key]);
    };
    return index->search(q, k, &admit);
  }();
  if (!hits) return fail(std::move(hits.error()));
  std::vector<db::ScoredRow> out;
  out.reserve(hits->size());
  for (const auto& [key, distance] : *hits)
    if (key < rows) out.push_back(db::ScoredRow{row_ids[key], distance});
  return out;
}

Result<std::optional<std::vector<float>>> AnnSidecar::get_exact(std::string_view row_id) const {
  auto found = row_keys.find(row_id);
  if (found == row_keys.end()) return std::optional<std::vector<float>>{};
  const std::uint64_t key = found->second;
  if (exact_file) return exact_file->read(key);
  if (exact_vectors) {
    const std::uint64_t begin = key * dimensions;
    if (dimensions != 0 &&
        (begin / dimensions != key || exact_vectors->size() < begin + dimensions))
      return std::optional<std::vector<float>>{};
    return std::optional<std::vector<float>>(std::vector<float>(
        exact_vectors->begin() + static_cast<std::ptrdiff_t>(begin),
        exact_vectors->begin() + static_cast<std::ptrdiff_t>(begin + dimensions)));
  }
  if (precision != config::StoragePrecision::F32)
    return fail(TavroError::other(fmt::format(
        "get_exact: the {} segment holds neither a rescore companion nor an in-memory exact-vector "
        "buffer for row '{}'; reconstructing it from the lossy quantised index is refused",
        config::as_str(precision), row_id)));
  return read_indexed_vector(key);
}

Result<std::optional<std::vector<float>>> AnnSidecar::read_indexed_vector(std::uint64_t key) const {
  auto got = index->get(key);
  if (!got) return fail(std::move(got.error()));
  if (*got && (*got)->size() > dimensions) (*got)->resize(dimensions);
  return got;
}

const std::vector<std::uint64_t>& AnnSidecar::non_finite_keys() const {
  return index->non_finite_keys();
}

std::size_t AnnSidecar::memory_bytes() const {
  std::size_t bytes = index ? index->memory_bytes() : 0;
  for (const auto& id : row_ids) bytes += id.capacity() + sizeof id;
  if (exact_vectors) bytes += exact_vectors->capacity() * sizeof(float);
  return bytes;
}

}  // namespace tavro::index

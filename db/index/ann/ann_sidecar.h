#pragma once

// One index segment's approximate-nearest-neighbour sidecar, in memory and
// as a bundle of files. The bundle lives at a base path: each file is
// "<base>.<name>" for the names "usearch" (the graph index), "rowmap"
// (index key → row id), "rawf32" (exact vectors of a quantised segment),
// "threshold" (per-dimension binarisation thresholds) and "manifest.json",
// which is written last. Numbers are little-endian.
//
// Reading refuses, in this order: a manifest this build does not know (a
// newer version, another precision than the table's, another backend
// version), a row map of a newer format, and then any graph index file that
// does not match its manifest and row map (hnsw_index.h). A loaded sidecar
// is never changed; any number of searches may share it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/index/ann/exact_vectors.h"
#include "db/index/ann/hnsw_index.h"
#include "db/index/top_k.h"
#include "db/store/manifest/keyed_hash.h"

namespace tavro::index {

enum class BinaryThresholdKind { Mean, Median };
std::string_view as_str(BinaryThresholdKind kind);

inline constexpr std::uint32_t kAnnManifestVersion = 3;
inline constexpr std::string_view kAnnBackend = "usearch";
inline constexpr std::string_view kAnnBackendVersion = "2.25.1";

// What a reader takes from "manifest.json"; other keys are ignored.
struct AnnManifest {
  std::uint32_t version = 0;
  std::uint64_t dimensions = 0;
  std::string backend_version;
  config::StoragePrecision scalar_kind = config::StoragePrecision::F32;
  std::optional<BinaryThresholdKind> binary_threshold_kind;
};

// Json for a document that is not one object with the required keys once.
[[nodiscard]] Result<AnnManifest> parse_ann_manifest(std::string_view text);

using RowPredicate = std::function<bool(std::string_view row_id)>;

struct AnnSidecar {
  std::unique_ptr<HnswIndex> index;
  // Position = index key.
  std::vector<std::string> row_ids;
  // A freshly built quantised segment's exact vectors, row-major.
  std::optional<std::vector<float>> exact_vectors;
  // Binary only: one threshold per dimension.
  std::optional<std::vector<float>> thresholds;
  // Row id → key; a repeated row id maps to its later key.
  std::unordered_map<std::string, std::uint64_t, store::KeyedHash, store::StringEqual> row_keys{
      0, store::KeyedHash::fresh()};
  std::uint64_t dimensions = 0;
  // A loaded quantised segment's "rawf32", read a row at a time.
  std::optional<ExactFile> exact_file;
  std::optional<BinaryThresholdKind> threshold_kind;
  config::StoragePrecision precision = config::StoragePrecision::F32;

  // Up to k nearest rows (the library's order, nearest first), only rows
  // the filter admits when one is given. The query is f32 of the width.
  [[nodiscard]] Result<std::vector<db::ScoredRow>> search(std::span<const float> query,
                                                          std::uint64_t k,
                                                          const RowPredicate* filter) const;
  // The row's exact f32 vector: from "rawf32", the in-memory buffer, or an
  // f32 index itself. None for an unknown row or a row the companion does
  // not hold; a quantised segment without either is refused, never
  // reconstructed from its lossy index.
  [[nodiscard]] Result<std::optional<std::vector<float>>> get_exact(std::string_view row_id) const;
  [[nodiscard]] Result<std::optional<std::vector<float>>> read_indexed_vector(
      std::uint64_t key) const;
  bool contains_row(std::string_view row_id) const { return row_keys.contains(row_id); }
  // Rows whose stored vector is not finite, in key order.
  const std::vector<std::uint64_t>& non_finite_keys() const;
  // The bytes held in memory (graph, row ids, exact buffer).
  std::size_t memory_bytes() const;
};

// The row ids of a "rowmap" file's bytes, by index key, as views into
// `bytes`; `name` is what its errors call the file.
[[nodiscard]] Result<std::vector<std::string_view>> parse_row_map(std::string_view bytes,
                                                                  const std::string& name);

[[nodiscard]] Status write_ann_sidecar(const AnnSidecar& sidecar,
                                       const std::filesystem::path& base);
// Reads a bundle for a table stored at `precision`; of the configuration
// only search_expansion is used.
[[nodiscard]] Result<AnnSidecar> load_ann_sidecar(const std::filesystem::path& base,
                                                  const config::AnnIndexConfig& config,
                                                  config::StoragePrecision precision);

// "<base>.<name>".
std::filesystem::path bundle_file(const std::filesystem::path& base, std::string_view name);

}  // namespace tavro::index

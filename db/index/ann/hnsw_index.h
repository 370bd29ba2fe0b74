#pragma once

// One segment's graph index: an HNSW graph (the graph library's own
// structure and algorithms) over the segment's vectors, stored in the
// precision's form (scalar_codec.h). Keys are 0, 1, 2 ... in push order.
//
// The saved file is ours around the library's: a header that names the
// format, the storage precision, the width and the number of vectors, and
// lists the keys whose vectors were not finite, followed by the library's
// serialised graph. Loading checks the header against what the caller
// expects (from the bundle's manifest and row map) and every size and
// graph link of the payload against the file's length before anything is
// allocated from them: the library's own loader trusts its header, so a
// torn or foreign file would become a huge allocation or a wild read.
//
// Graph settings: connectivity is the graph's M, build expansion its
// ef_construction, search expansion its ef; 0 means 16, 128 and 64. The
// search expansion is set again after every load (the library resets it).
// Every exception of the library is caught and reported as an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::index {

struct GraphSettings {
  std::uint64_t dimensions = 0;
  config::StoragePrecision precision = config::StoragePrecision::F32;
  std::size_t connectivity = 0;
  std::size_t build_expansion = 0;
  std::size_t search_expansion = 0;
};

inline constexpr std::size_t kDefaultConnectivity = 16;
inline constexpr std::size_t kDefaultBuildExpansion = 128;
inline constexpr std::size_t kDefaultSearchExpansion = 64;

// (key, distance), nearest first.
using GraphHits = std::vector<std::pair<std::uint64_t, float>>;
using KeyFilter = std::function<bool(std::uint64_t key)>;

class HnswIndex {
 public:
  // An empty index; nothing is allocated until reserve.
  [[nodiscard]] static Result<std::unique_ptr<HnswIndex>> create(const GraphSettings& settings);
  // Reads a saved index whose header must name `expected_count` vectors of
  // the settings' width and precision; the settings' search expansion
  // applies. A file this build does not recognise is IncompatibleFormat; a
  // torn or inconsistent one Other; both name the file.
  [[nodiscard]] static Result<std::unique_ptr<HnswIndex>> load(const std::filesystem::path& path,
                                                               const GraphSettings& settings,
                                                               std::uint64_t expected_count);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Room for `capacity` vectors.
  [[nodiscard]] Status reserve(std::size_t capacity);
  // f32, f16 and int8: `dimensions` f32 values.
  [[nodiscard]] Status add(std::uint64_t key, const float* values);
  // Binary: ceil(dimensions / 8) bytes of packed bits.
  [[nodiscard]] Status add_bits(std::uint64_t key, const std::uint8_t* bits);

  // Up to `count` nearest keys; with a filter only keys it admits, the
  // others being walked through but never returned. The query is in the
  // add form of the precision.
  [[nodiscard]] Result<GraphHits> search(const void* query, std::size_t count,
                                         const KeyFilter* filter) const;
  // The stored f32 values of a key (f32 precision only); none for an
  // unknown key.
  [[nodiscard]] Result<std::optional<std::vector<float>>> get(std::uint64_t key) const;
  // How many vectors the key holds (0 or 1).
  std::size_t count(std::uint64_t key) const;

  std::uint64_t dimensions() const;
  config::StoragePrecision precision() const;
  std::size_t size() const;
  // Keys whose vector had a non-finite component, ascending.
  const std::vector<std::uint64_t>& non_finite_keys() const;
  void set_search_expansion(std::size_t ef);
  // The bytes the graph holds in memory (vectors and links).
  std::size_t memory_bytes() const;

  [[nodiscard]] Status save(const std::filesystem::path& path) const;

 private:
  struct Impl;
  explicit HnswIndex(std::unique_ptr<Impl> impl);
  // Adds a vector already in the stored form, growing the graph as needed.
  [[nodiscard]] Status add_encoded(std::uint64_t key, const void* stored);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::index

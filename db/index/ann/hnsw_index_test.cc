// The graph index file: a round trip keeps every answer, and a torn,
// forged or foreign file is refused by name before anything is allocated
// from what it claims.

#include "db/index/ann/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "db/index/ann/binarize.h"
#include "db/index/ann/hnswlib_door.h"
#include "db/index/ann/scalar_codec.h"
#include "db/index/testing/clustered_vectors.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using config::StoragePrecision;

class HnswIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("hnsw");
    data_ = testing::clustered_vectors(500, 16, 5);
    settings_ = GraphSettings{16, StoragePrecision::F32, 0, 0, 0};
    auto index = HnswIndex::create(settings_);
    ASSERT_OK(index);
    index_ = std::move(*index);
    ASSERT_OK(index_->reserve(data_.size()));
    for (std::size_t i = 0; i < data_.size(); ++i) ASSERT_OK(index_->add(i, data_.row(i).data()));
    path_ = temp_->path() / "seg.usearch";
    ASSERT_OK(index_->save(path_));
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Result<std::unique_ptr<HnswIndex>> load_bytes(const std::string& bytes,
                                                std::uint64_t count = 500) {
    const fs::path p = temp_->path() / "forged.usearch";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return HnswIndex::load(p, settings_, count);
  }

  std::optional<::tavro::testing::TempDir> temp_;
  testing::Clustered data_;
  GraphSettings settings_;
  std::unique_ptr<HnswIndex> index_;
  fs::path path_;
  std::string bytes_;
};

TEST_F(HnswIndexTest, ALoadedIndexAnswersAsTheBuiltOne) {
  auto loaded = HnswIndex::load(path_, settings_, 500);
  ASSERT_OK(loaded);
  for (std::size_t q = 0; q < 5; ++q) {
    auto a = index_->search(data_.query(q).data(), 10, nullptr);
    auto b = (*loaded)->search(data_.query(q).data(), 10, nullptr);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(*a, *b);
    ASSERT_EQ(a->size(), 10u);
    for (std::size_t i = 1; i < a->size(); ++i) EXPECT_LE((*a)[i - 1].second, (*a)[i].second);
  }
  auto v = (*loaded)->get(42);
  ASSERT_OK(v);
  ASSERT_TRUE(*v);
  EXPECT_EQ(**v, std::vector<float>(data_.row(42).begin(), data_.row(42).end()));
  auto none = (*loaded)->get(500);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
}

TEST_F(HnswIndexTest, AFilterAdmitsOnlyItsKeys) {
  const std::set<std::uint64_t> admitted = {3, 77, 140, 499};
  const KeyFilter only = [&](std::uint64_t k) { return admitted.contains(k); };
  auto hits = index_->search(data_.query(0).data(), 10, &only);
  ASSERT_OK(hits);
  EXPECT_EQ(hits->size(), admitted.size());
  for (const auto& [key, d] : *hits) EXPECT_TRUE(admitted.contains(key));
  const KeyFilter nothing = [](std::uint64_t) { return false; };
  auto empty = index_->search(data_.query(0).data(), 10, &nothing);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(HnswIndexTest, ATornFileIsRefusedByName) {
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{20}, std::size_t{60},
                          std::size_t{140}, bytes_.size() / 2, bytes_.size() - 1}) {
    SCOPED_TRACE(cut);
    auto loaded = load_bytes(bytes_.substr(0, cut));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find("forged.usearch"), std::string::npos)
        << loaded.error().display();
  }
  auto longer = load_bytes(bytes_ + "x");
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().display().find("after the graph"), std::string::npos);
}

TEST_F(HnswIndexTest, ForgedCountsAndLinksAreRefusedBeforeAnyAllocation) {
  // Offsets: magic 8, version 4, kind 4, dims 8, count 8 (at 24), non-finite
  // count 8 (at 32); the graph header follows at 40: offset, max elements
  // (48), element count (56), ...
  auto forged = [&](std::size_t at, std::uint64_t value) {
    std::string b = bytes_;
    std::memcpy(b.data() + at, &value, sizeof value);
    return b;
  };
  const std::uint64_t huge = std::uint64_t{1} << 40;
  struct Case {
    std::string what;
    std::string bytes;
    std::uint64_t expected;
  } const cases[] = {
      {"our count", forged(24, huge), 500},
      {"our count and the bundle's", forged(24, huge), huge},
      {"non-finite keys", forged(32, huge), 500},
      {"the graph's count", forged(56, huge), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = load_bytes(c.bytes, c.expected);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find("forged.usearch"), std::string::npos)
        << loaded.error().display();
  }
  // The room the library would reserve is not taken from the file.
  auto roomy = load_bytes(forged(48, huge));
  ASSERT_OK(roomy);
  EXPECT_LT((*roomy)->memory_bytes(), std::size_t{1} << 20);
  // A link to a vector the graph does not hold: the level-0 list of vector
  // 0 starts right after the graph header (40 + 13 fields).
  // The first id past the last one (the count itself) is as foreign as
  // any.
  const std::size_t level0 = 40 + 8 * 6 + 4 + 4 + 8 * 3 + 8 + 8;
  for (const std::uint32_t wild : {500u, 501u, 1u << 30}) {
    SCOPED_TRACE(wild);
    std::string link = bytes_;
    std::memcpy(link.data() + level0 + 4, &wild, sizeof wild);
    auto loaded = load_bytes(link);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find("links of vector 0"), std::string::npos)
        << loaded.error().display();
  }
}

// A loaded graph searches at the expansion its settings give, as the built
// one does, not at the library's own default: on a sparse graph the
// difference is recall.
TEST_F(HnswIndexTest, ALoadedIndexSearchesAtTheConfiguredExpansion) {
  const auto data = testing::clustered_vectors(2000, 16, 40, 8, 0.9f);
  GraphSettings settings{16, StoragePrecision::F32, 4, 16, 400};
  auto built = HnswIndex::create(settings);
  ASSERT_OK(built);
  ASSERT_OK((*built)->reserve(data.size()));
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_OK((*built)->add(i, data.row(i).data()));
  const fs::path p = temp_->path() / "sparse.usearch";
  ASSERT_OK((*built)->save(p));
  auto loaded = HnswIndex::load(p, settings, data.size());
  ASSERT_OK(loaded);
  auto recall = [&](HnswIndex& index) {
    std::size_t found = 0;
    for (std::size_t q = 0; q < 40; ++q) {
      auto hits = index.search(data.query(q).data(), 10, nullptr);
      EXPECT_OK(hits);
      if (!hits) continue;
      const auto exact = testing::exact_neighbours(data, q, 10);
      for (const auto& [key, d] : *hits)
        found += std::count(exact.begin(), exact.end(), key) > 0 ? 1 : 0;
    }
    return static_cast<double>(found) / 400.0;
  };
  const double built_recall = recall(**built);
  const double loaded_recall = recall(**loaded);
  auto narrow =
      HnswIndex::load(p, GraphSettings{16, StoragePrecision::F32, 4, 16, 10}, data.size());
  ASSERT_OK(narrow);
  std::printf("recall@10 at ef 400: built %.3f, loaded %.3f; at ef 10 %.3f\n", built_recall,
              loaded_recall, recall(**narrow));
  EXPECT_GE(loaded_recall, 0.97);
  EXPECT_DOUBLE_EQ(loaded_recall, built_recall);
}

// The index walks the graph itself; on the same graph its answers (keys,
// distances and the order of ties) are the library's own search's, for
// every precision, with a narrow and a wide expansion and k beyond it.
TEST_F(HnswIndexTest, TheWalkAnswersAsTheLibrarysSearch) {
  class Space final : public hnswlib::SpaceInterface<float> {
   public:
    explicit Space(const ScalarCodec& c) : codec_(&c) {}
    size_t get_data_size() override { return codec_->data_size(); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return codec_->distance(); }
    void* get_dist_func_param() override { return const_cast<CodecParam*>(codec_->param()); }

   private:
    const ScalarCodec* codec_;
  };
  const std::size_t dims = 48;
  const auto data = testing::clustered_vectors(3000, dims, 12, 16, 0.6f);
  const std::vector<float> zero(dims, 0.0f);
  for (auto p : {StoragePrecision::F32, StoragePrecision::F16, StoragePrecision::Int8,
                 StoragePrecision::Binary}) {
    SCOPED_TRACE(config::as_str(p));
    const bool binary = p == StoragePrecision::Binary;
    ScalarCodec codec(p, dims);
    Space space(codec);
    auto ours = HnswIndex::create(GraphSettings{dims, p, 8, 40, 0});
    ASSERT_OK(ours);
    ASSERT_OK((*ours)->reserve(data.size()));
    // The seed the index gives the library's level generator.
    hnswlib::HierarchicalNSW<float> library(&space, data.size(), 8, 40, 100);
    std::vector<char> stored(codec.data_size());
    auto encoded = [&](std::span<const float> v) {
      if (binary)
        codec.encode_bits(binarize(v, zero).data(), stored.data());
      else
        codec.encode(v.data(), stored.data());
      return stored.data();
    };
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (binary)
        ASSERT_OK((*ours)->add_bits(i, binarize(data.row(i), zero).data()));
      else
        ASSERT_OK((*ours)->add(i, data.row(i).data()));
      library.addPoint(encoded(data.row(i)), i);
    }
    for (std::size_t ef : {4, 64}) {
      (*ours)->set_search_expansion(ef);
      library.setEf(ef);
      for (std::size_t k : {1, 10, 100}) {
        for (std::size_t q = 0; q < 12; ++q) {
          SCOPED_TRACE(::testing::Message() << "ef " << ef << " k " << k << " query " << q);
          std::vector<std::uint8_t> bits;
          const void* query = data.query(q).data();
          if (binary) {
            bits = binarize(data.query(q), zero);
            query = bits.data();
          }
          auto hits = (*ours)->search(query, k, nullptr);
          ASSERT_OK(hits);
          auto heap = library.searchKnn(encoded(data.query(q)), k);
          GraphHits expected(heap.size());
          for (std::size_t i = heap.size(); i-- > 0; heap.pop())
            expected[i] = {heap.top().second, heap.top().first};
          ASSERT_EQ(*hits, expected);
        }
      }
    }
  }
}

TEST_F(HnswIndexTest, AForeignFileIsAnIncompatibleFormat) {
  std::string foreign = bytes_;
  foreign.replace(0, 8, "usearch!");
  auto loaded = load_bytes(foreign);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<TavroError::IncompatibleFormat>()) << loaded.error().display();
  auto other_kind = HnswIndex::load(path_, GraphSettings{16, StoragePrecision::Int8, 0, 0, 0}, 500);
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().display(),
            "incompatible ann-index-precision format: found f32, this build supports int8");
}

}  // namespace
}  // namespace tavro::index

// The sidecar bundle: what is written, what a reader accepts, and which
// bundles it refuses.

#include "db/index/ann/ann_sidecar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "db/index/ann/sidecar_builder.h"
#include "db/index/testing/clustered_vectors.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using config::StoragePrecision;

class AnnSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override { temp_.emplace("sidecar"); }

  fs::path write(StoragePrecision p, std::size_t rows, std::size_t dims = 8,
                 const std::string& name = "seg") {
    auto data = testing::clustered_vectors(rows, dims, 1);
    auto b = AnnSidecarBuilder::create(dims, {}, p);
    EXPECT_OK(b);
    for (std::size_t i = 0; i < rows; ++i) EXPECT_OK(b->push(testing::row_name(i), data.row(i)));
    auto s = std::move(*b).finish();
    EXPECT_OK(s);
    const fs::path base = temp_->path() / name;
    EXPECT_OK(write_ann_sidecar(*s, base));
    return base;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  void edit_manifest(const fs::path& base, const std::function<void(nlohmann::ordered_json&)>& f) {
    auto m = nlohmann::ordered_json::parse(slurp(bundle_file(base, "manifest.json")));
    f(m);
    spit(bundle_file(base, "manifest.json"), m.dump(2));
  }

  std::optional<::tavro::testing::TempDir> temp_;
};

TEST_F(AnnSidecarTest, EachPrecisionRoundTripsWithItsFiles) {
  struct Case {
    StoragePrecision precision;
    std::size_t rows;
    std::vector<std::string> files;
  } const cases[] = {
      {StoragePrecision::F32, 40, {"usearch", "rowmap", "manifest.json"}},
      {StoragePrecision::F16, 40, {"usearch", "rowmap", "manifest.json", "rawf32"}},
      {StoragePrecision::Int8, 40, {"usearch", "rowmap", "manifest.json", "rawf32"}},
      {StoragePrecision::Binary, 40, {"usearch", "rowmap", "manifest.json", "rawf32", "threshold"}},
      {StoragePrecision::Binary, 0, {"usearch", "rowmap", "manifest.json"}},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}-{}", config::as_str(c.precision), c.rows);
    SCOPED_TRACE(name);
    const fs::path base = write(c.precision, c.rows, 8, name);
    for (const char* f : {"usearch", "rowmap", "manifest.json", "rawf32", "threshold"}) {
      const bool expected = std::find(c.files.begin(), c.files.end(), f) != c.files.end();
      EXPECT_EQ(fs::exists(bundle_file(base, f)), expected) << f;
    }
    auto m = nlohmann::ordered_json::parse(slurp(bundle_file(base, "manifest.json")));
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "dimensions", "count", "metric", "backend",
                                              "backend_version", "scalar_kind",
                                              "binary_threshold_kind", "files", "created_at"}));
    EXPECT_EQ(m["count"], c.rows);
    EXPECT_EQ(m["backend_version"], "2.25.1");
    EXPECT_EQ(m["binary_threshold_kind"].is_null(),
              c.rows == 0 || c.precision != StoragePrecision::Binary);
    EXPECT_NE(slurp(bundle_file(base, "manifest.json")).back(), '\n');
    if (c.rows == 0) {
      EXPECT_EQ(fs::file_size(bundle_file(base, "rowmap")), 4u);
    }

    auto loaded = load_ann_sidecar(base, {}, c.precision);
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->row_ids.size(), c.rows);
    EXPECT_EQ(loaded->dimensions, 8u);
    EXPECT_EQ(loaded->exact_file.has_value(), c.rows > 0 && c.precision != StoragePrecision::F32);
    if (c.rows > 0) {
      auto exact = loaded->get_exact("r7");
      ASSERT_OK(exact);
      ASSERT_TRUE(*exact);
      auto data = testing::clustered_vectors(c.rows, 8, 1);
      EXPECT_EQ(**exact, std::vector<float>(data.row(7).begin(), data.row(7).end()));
    }
  }
}

TEST_F(AnnSidecarTest, TheManifestDecidesWhatIsRead) {
  const fs::path base = write(StoragePrecision::F32, 20);
  struct Case {
    std::string what;
    std::function<void(nlohmann::ordered_json&)> edit;
    std::optional<std::string> error;  // none: loads
  } const cases[] = {
      {"version 0", [](auto& m) { m["version"] = 0; }, std::nullopt},
      {"version 3", [](auto& m) { m["version"] = 3; }, std::nullopt},
      {"version 4", [](auto& m) { m["version"] = 4; },
       "incompatible ann-manifest format: found 4, this build supports 3"},
      {"extra and missing ignored keys",
       [](auto& m) {
         m.erase("count");
         m.erase("metric");
         m.erase("created_at");
         m["future"] = true;
       },
       std::nullopt},
      {"another backend version", [](auto& m) { m["backend_version"] = "2.9.0"; },
       "incompatible ann-backend format: found 2.9.0, this build supports 2.25.1"},
      {"an unknown scalar kind", [](auto& m) { m["scalar_kind"] = "f64"; }, "JSON error"},
      {"no dimensions", [](auto& m) { m.erase("dimensions"); }, "missing field `dimensions`"},
  };
  const std::string original = slurp(bundle_file(base, "manifest.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(bundle_file(base, "manifest.json"), original);
    edit_manifest(base, c.edit);
    auto loaded = load_ann_sidecar(base, {}, StoragePrecision::F32);
    EXPECT_EQ(!loaded, c.error.has_value());
    if (!loaded && c.error) {
      EXPECT_NE(loaded.error().display().find(*c.error), std::string::npos)
          << loaded.error().display();
    }
  }
  // A key given twice is refused.
  std::string twice = original;
  twice.insert(1, "\"version\": 3,");
  spit(bundle_file(base, "manifest.json"), twice);
  auto dup = load_ann_sidecar(base, {}, StoragePrecision::F32);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().display().find("duplicate field `version`"), std::string::npos);
  // Another precision is refused before the row map is opened.
  spit(bundle_file(base, "manifest.json"), original);
  fs::remove(bundle_file(base, "rowmap"));
  auto other = load_ann_sidecar(base, {}, StoragePrecision::Int8);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "incompatible ann-index-precision format: found f32, this build supports int8");
}

TEST_F(AnnSidecarTest, TheRowMapEndsAtItsLastWholeRow) {
  const fs::path base = write(StoragePrecision::F32, 20);
  const std::string rowmap = slurp(bundle_file(base, "rowmap"));
  for (int stray = 1; stray <= 3; ++stray) {
    spit(bundle_file(base, "rowmap"), rowmap + std::string(static_cast<std::size_t>(stray), '\1'));
    auto loaded = load_ann_sidecar(base, {}, StoragePrecision::F32);
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->row_ids.size(), 20u);
  }
  spit(bundle_file(base, "rowmap"), rowmap.substr(0, rowmap.size() - 1));
  auto cut = load_ann_sidecar(base, {}, StoragePrecision::F32);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<TavroError::Io>()) << cut.error().display();
  std::string newer = rowmap;
  newer[0] = 2;
  spit(bundle_file(base, "rowmap"), newer);
  auto refused = load_ann_sidecar(base, {}, StoragePrecision::F32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "incompatible rowmap format: found 2, this build supports 1");
}

TEST_F(AnnSidecarTest, ABinaryBundleNeedsItsThresholds) {
  const fs::path base = write(StoragePrecision::Binary, 30, 768);
  const std::string manifest = slurp(bundle_file(base, "manifest.json"));
  edit_manifest(base, [](auto& m) { m["binary_threshold_kind"] = nullptr; });
  auto torn = load_ann_sidecar(base, {}, StoragePrecision::Binary);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().display(),
            "ann-manifest: a Binary sidecar's manifest is missing binary_threshold_kind — torn or "
            "pre-threshold-fix bundle");
  edit_manifest(base, [](auto& m) { m["binary_threshold_kind"] = "mean"; });
  auto mean = load_ann_sidecar(base, {}, StoragePrecision::Binary);
  ASSERT_OK(mean);
  EXPECT_EQ(mean->threshold_kind, BinaryThresholdKind::Mean);
  const std::string t = slurp(bundle_file(base, "threshold"));
  spit(bundle_file(base, "threshold"), t.substr(0, 767 * 4));
  auto short_t = load_ann_sidecar(base, {}, StoragePrecision::Binary);
  ASSERT_FALSE(short_t);
  EXPECT_EQ(short_t.error().display(), "ann-threshold: expected 768 τ values, found 767");
}

TEST_F(AnnSidecarTest, ATornIndexFileFailsTheLoadByName) {
  const fs::path base = write(StoragePrecision::Int8, 50);
  const std::string index = slurp(bundle_file(base, "usearch"));
  for (std::size_t cut : {std::size_t{3}, std::size_t{30}, index.size() / 3, index.size() - 2}) {
    SCOPED_TRACE(cut);
    spit(bundle_file(base, "usearch"), index.substr(0, cut));
    auto loaded = load_ann_sidecar(base, {}, StoragePrecision::Int8);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find("seg.usearch"), std::string::npos)
        << loaded.error().display();
  }
  fs::remove(bundle_file(base, "usearch"));
  auto missing = load_ann_sidecar(base, {}, StoragePrecision::Int8);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("seg.usearch"), std::string::npos);
}

TEST_F(AnnSidecarTest, AMisalignedExactBufferIsNotWritten) {
  auto w = write_exact_vectors(temp_->path() / "x.rawf32", 4, std::vector<float>(10, 1.0f));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(),
            "rescore companion buffer holds 10 f32 values, not a whole multiple of dimensions 4 — "
            "refusing to write a misaligned companion file");
  EXPECT_FALSE(fs::exists(temp_->path() / "x.rawf32"));
}

}  // namespace
}  // namespace tavro::index

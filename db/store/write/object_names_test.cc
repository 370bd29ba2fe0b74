// Object names of result tables: stems, tenant directories, the names
// derived from a table URL, and the identifier rule.

#include "db/store/write/object_names.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

TEST(ObjectNames, StemsAndSegments) {
  using namespace std::chrono;
  const auto at =
      sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + nanoseconds{7};
  EXPECT_EQ(stem_stamp(at), "20250102T030405000000007");
  EXPECT_EQ(
      table_stem("emb", "text_embedding__" + sanitize_name_segment("org/model.v1"), at, "0a1b2c3d"),
      "emb__text_embedding__org_model_v1__20250102T030405000000007_0a1b2c3d");
  EXPECT_EQ(sanitize_name_segment("org/model v1:q8"), "org_model_v1_q8");
  EXPECT_EQ(sanitize_name_segment(std::string(100, 'm')), std::string(64, 'm'));
  // Characters, not bytes: 64 two-byte characters are kept whole.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  EXPECT_EQ(sanitize_name_segment(wide).size(), 128u);
  EXPECT_EQ(tenant_path_segment(std::nullopt), "_global");
}

TEST(ObjectNames, DerivedFromTheTableUrl) {
  auto url = table_parquet_url("s3://bucket/results/", "_global",
                               "t__statement__20250102T030405000000007_0a1b2c3d");
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(url->text(),
            "s3://bucket/results/_global/t__statement__20250102T030405000000007_0a1b2c3d.parquet");
  const std::string base =
      "s3://bucket/results/_global/t__statement__20250102T030405000000007_0a1b2c3d";
  EXPECT_EQ(version_manifest_url(*url, 12)->text(), base + "__v12.version.json");
  EXPECT_EQ(version_parquet_url(*url, 12)->text(), base + "__v12.parquet");
  EXPECT_EQ(version_deletes_url(*url, 12)->text(), base + "__v12.deletes.parquet");
  auto seg = segment_index_url(*url, 3);
  EXPECT_EQ(seg->text(), base + "__seg3.idx");
  EXPECT_EQ(*seg->object_path_with_extension("rowmap"),
            "results/_global/t__statement__20250102T030405000000007_0a1b2c3d__seg3.rowmap");

  auto odd = storage::StorageUrl::parse("s3://bucket/results/t.csv").value();
  for (auto r : {version_parquet_url(odd, 1), segment_index_url(odd, 1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "result-table URL 's3://bucket/results/t.csv' does not name a `.parquet` object");
  }
}

TEST(ObjectNames, Identifiers) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"", "empty"},
      {std::string(63, 'a'), std::nullopt},
      {std::string(64, 'a'), "length must be 1..=63 (got 64)"},
      {"Orders", "only lowercase ASCII, digits, and `_` allowed; got: Orders"},
      {"a-b", "only lowercase ASCII, digits, and `_` allowed; got: a-b"},
      {"../0e9a3d1c-0000-4000-8000-000000000000/t",
       "only lowercase ASCII, digits, and `_` allowed; got: "
       "../0e9a3d1c-0000-4000-8000-000000000000/t"},
      {"t.x", "only lowercase ASCII, digits, and `_` allowed; got: t.x"},
      {"emb_1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.text);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      EXPECT_EQ(r.value_or("<refused>"), c.text);
    }
  }
}

}  // namespace
}  // namespace tavro::store

// Definition hashes against golden vectors computed outside this code, the
// materialization manifest's file form, row-group leaves of Parquet objects
// written by the query engine, object keys and anchor comparisons.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/store/manifest/anchor_sets.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/manifest/object_keys.h"
#include "platform/engine/engine.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

ProducingDescriptor statement(std::string query) {
  return ProducingDescriptor{ProducingDescriptor::Statement{std::move(query)}};
}

MaterializationEnv cuda_env() {
  LocalRun run{config::ComputePrecision::F16, "abc", QuantizationKind::Q4_0};
  auto env =
      materialization_env_with_device(ComputeDevice::Kind::Cuda, 1, {ModelIdentity{"bge", {run}}});
  env.kernel_admission_profile = "";
  return env;
}

// The vectors were computed with Python's hashlib over the byte layout the
// hash is defined by, from hand-written canonical texts.
TEST(DefinitionHash, GoldenVectors) {
  struct Case {
    const char* name;
    ProducingDescriptor descriptor;
    MaterializationEnv env;
    const char* canonical_descriptor;
    const char* hash;
  };
  const std::vector<Case> cases = {
      {"host", statement("SELECT 1"), materialization_env_host(),
       R"({"producer":"statement","query":"SELECT 1"})",
       "41e68f5b003b8eda62d2dd25e07e9c5dfb84bb1487a05f113de0b808065ac187"},
      {"cuda, raw UTF-8, escapes, empty profile", statement("SELECT 'é' AS \"q\"\n"), cuda_env(),
       "{\"producer\":\"statement\",\"query\":\"SELECT 'é' AS \\\"q\\\"\\n\"}",
       "c47de74757151b3507f268355bf8bf9a118ea6d8eacee937fd8c19c77cbe42fa"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto d = canonical_descriptor_json(k.descriptor);
    ASSERT_OK(d);
    EXPECT_EQ(*d, k.canonical_descriptor);
    auto h = compute_definition_hash(k.descriptor, k.env);
    ASSERT_OK(h);
    EXPECT_EQ(*h, k.hash);
  }
  EXPECT_EQ(*canonicalize_json(to_json_value(materialization_env_host())),
            R"({"device":"cpu","engine_version":"0.54.0","models":[]})");
  // An absent profile is not an empty one; the device is part of the definition.
  auto no_profile = cuda_env();
  no_profile.kernel_admission_profile.reset();
  EXPECT_NE(*compute_definition_hash(statement("q"), no_profile),
            *compute_definition_hash(statement("q"), cuda_env()));
  auto on_cpu = cuda_env();
  on_cpu.device = ComputeDevice{};
  EXPECT_NE(*compute_definition_hash(statement("q"), on_cpu),
            *compute_definition_hash(statement("q"), cuda_env()));
}

TEST(DefinitionHash, CanonicalTextIsByteStable) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  for (const Case& k : {
           Case{R"({"b":1,"a":{"d":[3,{"z":null,"y":true}],"c":-2}})",
                R"({"a":{"c":-2,"d":[3,{"y":true,"z":null}]},"b":1})"},
           Case{R"({"ab":1,"a":2,"B":3,"é":4,"z":5})", R"({"B":3,"a":2,"ab":1,"z":5,"é":4})"},
           Case{R"([0.1, 1e21, 3.0, -0.5, 18446744073709551615])",
                R"([0.1,1e+21,3.0,-0.5,18446744073709551615])"},
           Case{R"({"s":"tab\tand é and \u0001"})", "{\"s\":\"tab\\tand é and \\u0001\"}"},
       }) {
    SCOPED_TRACE(k.json);
    auto text = canonicalize_json(nlohmann::ordered_json::parse(k.json));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, k.canonical);
  }
}

TEST(MaterializationEnv, ConstructorsAndJsonForm) {
  EXPECT_EQ(materialization_env_with_device(ComputeDevice::Kind::Cuda, 1, {}).device,
            ComputeDevice{});
  JsonWriter w(JsonWriter::Layout::Compact);
  write_json(w, cuda_env());
  EXPECT_EQ(
      w.take(),
      R"({"engine_version":"0.54.0","device":{"cuda":{"ordinal":1}},"models":[{"model_id":"bge","run":{"runner":"local","backend":"torch","compute_precision":"f16","content_digest":"abc","quantization":"q4_0"}}],"kernel_admission_profile":""})");
  EXPECT_EQ(order_columns(statement("q")), std::nullopt);
  ProducingDescriptor gts{ProducingDescriptor::GraphTrainingSet{}};
  EXPECT_EQ(order_columns(gts), (std::vector<std::string>{"_ordinal"}));
}

MaterializationManifest sample_manifest() {
  auto m = MaterializationManifest::make(
      statement("SELECT 1"), materialization_env_host(),
      {InputAnchor{"src", "v1", AnchorKind::SourceVersion},
       InputAnchor{"live", "t", AnchorKind::UnpinnedAtInstant}},
      sha256_hex("abc"),
      {LeafDigest{LeafKey{LeafKey::RowGroup{0, 4, 920}}, sha256_hex("")},
       LeafDigest{LeafKey{LeafKey::File{"adapter.safetensors"}}, sha256_hex("x")}},
      "0123456789abcdef0123456789abcdef", "2024-01-02T03:04:05.123+00:00");
  EXPECT_TRUE(m);
  return *m;
}

TEST(MaterializationManifest, WritesReadsAndRefuses) {
  const auto m = sample_manifest();
  EXPECT_EQ(m.manifest_version, 5u);
  EXPECT_EQ(m.engine_version, "0.54.0");
  EXPECT_EQ(m.unpinned_sources(), std::vector<std::string>{"live"});
  const std::string text = *m.serialize();
  EXPECT_TRUE(text.starts_with("{\n  \"artifact\": \"ba7816bf")) << text;
  EXPECT_NE(text.find("      \"key\": {\n        \"kind\": \"row_group\",\n        \"index\": 0,\n"
                      "        \"offset\": 4,\n        \"length\": 920\n      },"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  \"manifest_version\": 5\n}")) << text;
  auto back = MaterializationManifest::deserialize(text + "\n  ");
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);

  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"older version", replaced("\"manifest_version\": 5", "\"manifest_version\": 4"),
       "manifest format version 4 is incompatible with supported version 5; re-emit the artifact"},
      {"no version", replaced(",\n  \"manifest_version\": 5", ""),
       "manifest serialisation error: missing field `manifest_version`"},
      {"artifact twice", replaced("\"leaves\"", "\"artifact\": \"x\",\n  \"leaves\""),
       "manifest serialisation error: duplicate field `artifact`"},
      {"row-group leaf without length", replaced(",\n        \"length\": 920", ""),
       "manifest serialisation error: missing field `length`"},
      {"trailing text", text + " x", "manifest serialisation error: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = MaterializationManifest::deserialize(k.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(k.error_start)) << r.error().display();
  }
  auto extra = MaterializationManifest::deserialize(replaced("{\n", "{\n  \"extra\": [1],\n"));
  ASSERT_OK(extra);
  EXPECT_EQ(*extra, m);
}

// A Parquet file written by the query engine with small row groups; the
// leaves must cover exactly the ranges the engine's own metadata reports.
class RowGroupLeaves : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = *engine::Engine::open({});
    conn_ = *engine_->connect();
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tavro-leaves-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(std::string_view select, std::string_view name, int group_rows) {
    auto path = (dir_ / name).string();
    auto ok = conn_->execute(fmt::format("COPY ({}) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE {})",
                                         select, path, group_rows));
    EXPECT_OK(ok);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Connection> conn_;
  std::filesystem::path dir_;
};

TEST_F(RowGroupLeaves, CoverEachRowGroupsBytes) {
  const std::string bytes =
      write("SELECT range AS a, 'row ' || range AS b FROM range(10000)", "t.parquet", 2048);
  auto leaves = row_group_leaves(bytes);
  ASSERT_OK(leaves);
  ASSERT_EQ(leaves->size(), 5u);
  std::uint64_t previous_end = 4;  // after the leading magic
  for (std::size_t i = 0; i < leaves->size(); ++i) {
    const auto& rg = std::get<LeafKey::RowGroup>((*leaves)[i].key.value);
    EXPECT_EQ(rg.index, i);
    EXPECT_EQ(rg.offset, previous_end);  // the engine writes groups back to back
    EXPECT_EQ((*leaves)[i].digest,
              sha256_hex(std::string_view(bytes).substr(rg.offset, rg.length)));
    previous_end = rg.offset + rg.length;
  }
  EXPECT_LT(previous_end, bytes.size());  // the footer is hashed by no leaf

  // An empty table has no row groups.
  const std::string empty = write("SELECT 1 AS a WHERE false", "e.parquet", 10);
  auto none = row_group_leaves(empty);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RowGroupLeaves, RefusesWhatIsNoWholeParquetObject) {
  const std::string bytes = write("SELECT range AS a FROM range(100000)", "t.parquet", 50000);
  // The leading magic and the footer alone: the footer names row groups far
  // past the end of what is left.
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 8, 4);
  const std::string cut = bytes.substr(0, 4) + bytes.substr(bytes.size() - footer_len - 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* start;
  };
  for (const Case& k : {
           Case{"not parquet", "hello world, not a parquet object", "parquet footer unreadable: "},
           Case{"truncated", bytes.substr(0, bytes.size() - 3), "parquet footer unreadable: "},
           Case{"garbled footer",
                bytes.substr(0, bytes.size() - 20) + std::string(12, '\xff') +
                    bytes.substr(bytes.size() - 8),
                "parquet footer unreadable: "},
           Case{"ranges past the end", cut, "parquet footer unreadable: row group "},
       }) {
    SCOPED_TRACE(k.name);
    auto r = row_group_leaves(k.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(k.start)) << r.error().display();
  }
}

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ObjectKeys, RelativeKeysAndSidecars) {
  struct Case {
    const char* root;
    const char* url;
    std::optional<std::string> key;
  };
  for (const Case& k : {Case{"b/root/", "b/root/tables/t.parquet", "tables/t.parquet"},
                        Case{"b/root", "b/root/tables/t.parquet", "tables/t.parquet"},
                        Case{"b/root", "b/root//tables/t.parquet", "tables/t.parquet"},
                        Case{"b/r", "b/rx/t.parquet", "x/t.parquet"},
                        Case{"b/root", "c/root/t.parquet", std::nullopt},
                        Case{"", "/a/t.parquet", "a/t.parquet"}, Case{"b/root", "b/root", ""}}) {
    SCOPED_TRACE(fmt::format("{} {}", k.root, k.url));
    EXPECT_EQ(relative_object_key(k.root, k.url), k.key);
  }
  EXPECT_EQ(table_object_keys("s3://b/root", "s3://b/root/t/x.parquet"),
            (KeySet{"t/x.materialization.json", "t/x.parquet"}));
  EXPECT_EQ(table_object_keys("s3://b/root", "s3://b/root/t/noext"), (KeySet{"t/noext"}));
  EXPECT_TRUE(table_object_keys("s3://b/root", "s3://c/t.parquet").empty());
  EXPECT_EQ(key_parent("a/b/c"), "a/b");
  EXPECT_EQ(key_parent("c"), "");
  EXPECT_EQ(key_parent("a/"), "a");
}

TEST(AnchorSets, SetsPinsAndModelIdentities) {
  const InputAnchor x{"s", "1", AnchorKind::SourceVersion};
  const InputAnchor y{"t", "2", AnchorKind::ResultDigest};
  const InputAnchor x_other_kind{"s", "1", AnchorKind::MutableVersion};
  const InputAnchor unpinned{"u", "now", AnchorKind::UnpinnedAtInstant};
  EXPECT_TRUE(same_anchor_set({x, y}, {y, x}));
  EXPECT_FALSE(same_anchor_set({x, x}, {x, y}));
  EXPECT_TRUE(same_anchor_set({x, x, y}, {x, y, y}));
  EXPECT_FALSE(same_anchor_set({x}, {x_other_kind}));
  EXPECT_TRUE(same_anchor_set({}, {}));
  EXPECT_EQ(collect_complete_entries({x, unpinned}), std::nullopt);
  EXPECT_EQ(collect_complete_entries({}), std::vector<InputAnchor>{});

  const ModelIdentity f32{"m", {LocalRun{config::ComputePrecision::F32, "d", std::nullopt}}};
  const ModelIdentity f16{"m", {LocalRun{config::ComputePrecision::F16, "d", std::nullopt}}};
  const ModelIdentity q4{"m",
                         {LocalRun{config::ComputePrecision::F32, "d", QuantizationKind::Q4_0}}};
  const ModelIdentity ext{"m", {ModelRun::ExternalImport{}}};
  EXPECT_TRUE(model_identity_equals(f32, f16));
  EXPECT_FALSE(model_identity_equals(f32, q4));
  EXPECT_FALSE(model_identity_equals(f32, ext));
  EXPECT_TRUE(model_identities_equal({f32, ext}, {f16, ext}));
  EXPECT_FALSE(model_identities_equal({f32, ext}, {ext, f32}));
}

}  // namespace
}  // namespace tavro::store

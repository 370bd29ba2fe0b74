#include "base/tavro_error.h"

#include <gtest/gtest.h>

#include "base/engine_bridge.h"

namespace tavro {
namespace {

TenantId tenant(std::string_view text) {
  return *parse_tenant_id(text);
}

struct DisplayCase {
  TavroError error;
  TavroError::Kind kind;
  std::string text;
};

TEST(TavroErrorTest, EveryKindDisplaysItsText) {
  using E = TavroError;
  auto driver = std::make_shared<DriverError>("SQLite", "database is locked", "5");
  std::vector<DisplayCase> cases = {
      {E::Config{"bad key"}, E::Kind::Config, "Configuration error: bad key"},
      {E::Catalog{"gone"}, E::Kind::Catalog, "Catalog error: gone"},
      {E::Source{"s1", "unreachable"}, E::Kind::Source, "Source error: s1: unreachable"},
      {E::NotFound{{NotFoundTarget::Source{"s1"}}}, E::Kind::NotFound, "source `s1` not found"},
      {E::NotFound{{NotFoundTarget::Model{"m"}}}, E::Kind::NotFound, "model `m` not found"},
      {E::NotFound{{NotFoundTarget::Job{"j"}}}, E::Kind::NotFound, "job `j` not found"},
      {E::NotFound{{NotFoundTarget::ResultTable{"t"}}}, E::Kind::NotFound,
       "result table `t` not found"},
      {E::NotFound{{NotFoundTarget::ReadyIndex{"s", ReadyIndexKind::Embedding}}}, E::Kind::NotFound,
       "source `s` has no ready embedding table; `generate_embeddings` builds one"},
      {E::NotFound{{NotFoundTarget::ReadyIndex{"s", ReadyIndexKind::Lexical}}}, E::Kind::NotFound,
       "source `s` has no ready lexical index; `build_lexical_index` builds one"},
      {E::Model{"m", "bad weights"}, E::Kind::Model, "Model error: m: bad weights"},
      {E::ModelReferenced{"m", {"t1", "t2"}}, E::Kind::ModelReferenced,
       "Model referenced: m: still referenced by t1, t2"},
      {E::Inference{"x"}, E::Kind::Inference, "Inference error: x"},
      {E::FineTune{"x"}, E::Kind::FineTune, "Fine-tune error: x"},
      {E::Eval{"x"}, E::Kind::Eval, "Eval error: x"},
      {E::Gpu{"x"}, E::Kind::Gpu, "GPU error: x"},
      {E::Backend{"x"}, E::Kind::Backend, "Backend error: x"},
      {E::Io{IoError::from_errno(ENOENT)}, E::Kind::Io,
       "IO error: No such file or directory (os error 2)"},
      {E::BackendDriver{BackendError::Execution{"x"}}, E::Kind::BackendDriver,
       "Backend error: backend execution failure: x"},
      {E::BackendDriver{BackendError::Constraint{"jobs", "unique"}}, E::Kind::BackendDriver,
       "Backend error: constraint violation on jobs: unique"},
      {E::BackendDriver{BackendError::Unavailable{"x"}}, E::Kind::BackendDriver,
       "Backend error: backend unavailable: x"},
      {E::BackendDriver{BackendError::Retry{"x"}}, E::Kind::BackendDriver,
       "Backend error: transaction retry required: x"},
      {E::BackendDriver{BackendError::Migration{"x"}}, E::Kind::BackendDriver,
       "Backend error: migration failure: x"},
      {E::BackendDriver{BackendError::TypeConversion{"c", "d"}}, E::Kind::BackendDriver,
       "Backend error: type conversion failure on column c: d"},
      {E::BackendDriver{BackendError::TenantMismatch{
           "t", std::nullopt, tenant("67E55044-10B1-426F-9247-BB680E5FE0C8")}},
       E::Kind::BackendDriver,
       "Backend error: tenant mismatch writing t: session=None, "
       "row=Some(TenantId(67e55044-10b1-426f-9247-bb680e5fe0c8))"},
      {E::BackendDriver{BackendError::Busy{"x"}}, E::Kind::BackendDriver, "Backend error: busy: x"},
      {E::BackendDriver{BackendError::DomainViolation{"t", "c\"x", "d"}}, E::Kind::BackendDriver,
       "Backend error: stamp domain violation on t (column Some(\"c\\\"x\")): d"},
      {E::BackendDriver{BackendError::DomainViolation{"t", std::nullopt, "d"}},
       E::Kind::BackendDriver, "Backend error: stamp domain violation on t (column None): d"},
      {E::BackendDriver{BackendError::Driver{driver}}, E::Kind::BackendDriver,
       "Backend error: SQLite backend error: database is locked"},
      {E::Tenant{"x"}, E::Kind::Tenant, "Tenant error: x"},
      {E::Toml{std::make_shared<TomlError>("expected `=`", 3, 7)}, E::Kind::Toml,
       "TOML parse error: expected `=` at line 3, column 7"},
      {E::Json{std::make_shared<JsonError>("unexpected end")}, E::Kind::Json,
       "JSON error: unexpected end"},
      {E::QueryEngine{std::make_shared<EngineError>("Binder", "column x not found")},
       E::Kind::QueryEngine, "DuckDB error: column x not found"},
      {E::ChannelAssembly{"x"}, E::Kind::ChannelAssembly, "Channel assembly error: x"},
      {E::Lexical{"x"}, E::Kind::Lexical, "Lexical retrieval error: x"},
      {E::Schema{"t\"1", "c", "Int64", "Utf8"}, E::Kind::Schema,
       "Schema error: table \"t\\\"1\" column \"c\": expected Int64, got Utf8"},
      {E::IncompatibleFormat{"manifest", "v9", "v1"}, E::Kind::IncompatibleFormat,
       "incompatible manifest format: found v9, this build supports v1"},
      {E::DependencyCycle{"t"}, E::Kind::DependencyCycle,
       "dependency cycle in derives-from lineage at table `t`"},
      {E::NotRecomputable{"t"}, E::Kind::NotRecomputable,
       "table `t` has no engine-recomputable producer and cannot be recomputed"},
      {E::MissingManifest{"t"}, E::Kind::MissingManifest,
       "result table `t` has no recorded materialization manifest"},
      {E::NoQueryEncoder{"t", "p"}, E::Kind::NoQueryEncoder,
       "table `t` has no query encoder: its vectors come from `p`"},
      {E::RowGone{"t"}, E::Kind::RowGone, "result table `t` is gone: no catalog row to transition"},
      {E::TenantMismatch{"t"}, E::Kind::TenantMismatch,
       "result table `t` belongs to another tenant; the transition was refused"},
      {E::LeaseLost{"t"}, E::Kind::LeaseLost, "result table `t`: lease lost to another writer"},
      {E::CasFailed{"t", "ready"}, E::Kind::CasFailed,
       "result table `t` is already `ready`; the transition was superseded"},
      {E::ParentMoved{"t", std::nullopt, 3}, E::Kind::ParentMoved,
       "result table `t`: parent moved (expected None, found Some(3)); a concurrent refresh or "
       "compaction published first"},
      {E::JobAttemptSuperseded{"j"}, E::Kind::JobAttemptSuperseded,
       "job `j`: this attempt has been superseded; no result table was created"},
      {E::JobCancelled{"j"}, E::Kind::JobCancelled,
       "job `j`: cancelled at the executor's request checkpoint"},
      {E::SourceBusy{"s", "t"}, E::Kind::SourceBusy,
       "source `s` is busy: result table `t` is being built under a live lease"},
      {E::InvalidKey{"k", 4}, E::Kind::InvalidKey,
       "key column `k` has 4 null value(s); every row needs a key"},
      {E::VersionUnavailable{"t", -2}, E::Kind::VersionUnavailable,
       "result table `t` version -2 is unavailable (its manifest cannot be resolved)"},
      {E::NotRefreshable{"t", RefreshBlocker::CurrentVersionUnavailable}, E::Kind::NotRefreshable,
       "result table `t` is not refreshable: current_version_unavailable"},
      {E::DefinitionDrift{"t", "a", "b"}, E::Kind::DefinitionDrift,
       "result table `t`: definition drift (recorded a, current b)"},
      {E::NonUniqueKey{"t", KeyScan::Parent, {{"a\"b", 2}, {"c", 3}}, 5}, E::Kind::NonUniqueKey,
       "result table `t`: 5 non-unique key(s) in the parent scan (first 2: [(\"a\\\"b\", 2), "
       "(\"c\", 3)])"},
      {E::NonUniqueKey{"t", KeyScan::Source, {}, 0}, E::Kind::NonUniqueKey,
       "result table `t`: 0 non-unique key(s) in the source scan (first 0: [])"},
      {E::AmbiguousAsofMatch{"2024-01-01"}, E::Kind::AmbiguousAsofMatch,
       "as-of join: more than one fact at matched instant 2024-01-01 in one group; name a "
       "tie_break_column to choose among them"},
      {E::Unavailable{"gpu", "busy"}, E::Kind::Unavailable, "unavailable: gpu: busy"},
      {E::EmptyTrainingSet{"select 1"}, E::Kind::EmptyTrainingSet,
       "training set over `select 1` is empty: the projection yielded zero rows"},
      {E::ResourcesExhausted{1024, "d"}, E::Kind::ResourcesExhausted,
       "resources exhausted: pool limit is 1024 byte(s): d"},
      {E::Other{"as is"}, E::Kind::Other, "as is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

TEST(TavroErrorTest, KindOrdinalsAreStable) {
  EXPECT_EQ(static_cast<int>(TavroError::Kind::QueryEngine), 16);
  EXPECT_EQ(static_cast<int>(TavroError::Kind::Storage), 22);
  EXPECT_EQ(static_cast<int>(TavroError::Kind::ResourcesExhausted), 45);
  EXPECT_EQ(static_cast<int>(TavroError::Kind::Other), 46);
}

TEST(TavroErrorTest, DebugRenderingIsTupleOrRecordLike) {
  EXPECT_EQ(TavroError(TavroError::Config{"a\"b"}).debug(), "Config(\"a\\\"b\")");
  EXPECT_EQ(TavroError(TavroError::ParentMoved{"t", 1, std::nullopt}).debug(),
            "ParentMoved { table: \"t\", expected: Some(1), found: None }");
  EXPECT_EQ(TavroError(TavroError::NotFound{{NotFoundTarget::Job{"j"}}}).debug(),
            "NotFound(Job { job_id: \"j\" })");
}

TEST(TavroErrorTest, SourceChainFollowsCarriedCauses) {
  auto driver = std::make_shared<DriverError>("libpq", "connection refused");
  TavroError e = TavroError::backend(BackendError::Driver{driver});
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "connection refused");
  EXPECT_EQ(TavroError::other("x").source(), nullptr);
  EXPECT_EQ(TavroError(TavroError::Io{IoError::from_errno(EACCES)}).source()->display(),
            "Permission denied (os error 13)");
}

TEST(ParsePoolLimitTest, ReadsTheNamedByteCount) {
  struct Case {
    std::string message;
    std::uint64_t limit;
  };
  std::vector<Case> cases = {
      {"Failed to allocate (pool_size: 1.5 GB, used: 1 GB)", 1610612736ULL},
      {"exhausted (pool_size: 512.0 MB)", 536870912ULL},
      {"exhausted (pool_size: 512.0 kB)", 0},
      {"no marker here", 0},
      {"pool_size: 7 B", 7},
      {"pool_size: 2.5 B)", 3},
      {"pool_size: -1 KB,", 0},
      {"pool_size: abc MB,", 0},
      {"pool_size: 12,", 0},
      {"pool_size: 1e30 TB", 18446744073709551615ULL},
      {"pool_size:   3   KB  )", 3072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_pool_limit(c.message), c.limit);
  }
}

TEST(FromEngineErrorTest, MapsEngineErrorKinds) {
  auto oom = std::make_shared<EngineError>("Out of Memory", "exhausted (pool_size: 512.0 MB)");
  auto e = TavroError::from_engine_error(oom);
  ASSERT_TRUE(e.is<TavroError::ResourcesExhausted>());
  EXPECT_EQ(e.as<TavroError::ResourcesExhausted>()->limit_bytes, 536870912ULL);
  EXPECT_EQ(e.as<TavroError::ResourcesExhausted>()->detail, "exhausted (pool_size: 512.0 MB)");

  auto plain = TavroError::from_engine_error(std::make_shared<EngineError>("Binder", "nope"));
  EXPECT_EQ(plain.display(), "DuckDB error: nope");
  // A refusal of our own in the engine's kinds speaks without the engine's name.
  auto own = TavroError::from_engine_error(own_engine_error("Permission", "may not"));
  EXPECT_EQ(own.display(), "may not");
  EXPECT_TRUE(own.is<TavroError::QueryEngine>());

  // A carried error whose token has already been taken falls back to QueryEngine.
  std::string token = stash_carried_error(TavroError::other("x"));
  ASSERT_TRUE(take_carried_error(token));
  auto stale = TavroError::from_engine_error(std::make_shared<EngineError>(
      "Invalid Input", "x", std::map<std::string, std::string>{{"tavro_error", token}}));
  EXPECT_TRUE(stale.is<TavroError::QueryEngine>());
}

TEST(TenantIdTest, ParsesStandardFormsAndRefusesNil) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string form :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = parse_tenant_id(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), want);
  }
  auto nil = parse_tenant_id("00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().display(), "Tenant error: tenant id must not be the nil UUID");
  for (std::string bad :
       {"", "xyz", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044x10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = parse_tenant_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().display().starts_with("Tenant error: tenant id '" + bad + "': "))
        << r.error().display();
  }
}

}  // namespace
}  // namespace tavro

// A filtered scan of a 10M-row result table (four fragments of one version)
// through the engine's "tavro" catalog, against DuckDB's read_parquet of the
// same four files, in the same run; and the same scan of a version whose
// deletion mask holds 10,000 entries.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/catalog/catalog.h"
#include "db/catalog/repo/result_repo.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/store/write/building_version.h"
#include "db/store/write/object_names.h"
#include "platform/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr std::int64_t kRows = 10'000'000;
constexpr int kFragments = 4;
constexpr std::int64_t kMasked = 10'000;
constexpr const char* kFilter = "k = 7 AND n % 3 = 1";

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "result scan bench: {}\n", what);
    std::exit(1);
  }
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<engine::Engine> engine;
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<store::ResultStore> store;
  std::vector<std::string> files;
  std::unique_ptr<engine::Connection> conn;
};

// Publishes a version of `name` over the fragment files, with a mask of
// the first `masked` row ids when there are any.
void publish(Fixture& f, const std::string& name, std::int64_t masked) {
  store::NewResultTable q;
  q.table_name = name;
  q.source_id = "src";
  q.model = "m";
  std::vector<store::EmbeddingPair> rows{{"r", {0.f, 1.f}}};
  store::FinishInputs finish{{store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                             store::ProducingDescriptor{store::ProducingDescriptor::Statement{"x"}},
                             store::materialization_env_host()};
  auto row = f.store->write_table(q, 2, rows, finish);
  must(row.has_value(), row ? "" : row.error().display());
  auto v = f.store->begin_version(*row);
  must(v.has_value(), v ? "" : v.error().display());
  store::VersionManifest m;
  m.version_format = 1;
  m.table = name;
  m.version = (*v)->version();
  m.definition_hash = "dh";
  m.delta = store::VersionDelta{
      store::ProducingDescriptor{store::ProducingDescriptor::Statement{"x"}}, {}};
  m.identity = "id";
  m.produced_by = "bench";
  m.produced_at = "t0";
  m.engine_version = "e";
  for (const auto& file : f.files)
    m.fragments.push_back(store::FragmentRef{"file://" + file, m.version, 0, "d"});
  if (masked > 0) {
    store::DeletionMaskSet set;
    for (std::int64_t i = 0; i < masked; ++i) set.record(fmt::format("r{}", i * 997), m.version);
    auto ref = store::write_version_deletes(**v, f.store->parquet(), set);
    must(ref.has_value(), ref ? "" : ref.error().display());
  }
  must(store::put_version_object(**v, m).has_value(), "manifest put failed");
  must((*v)->publish("id", "[]", 0, 0).has_value(), "publish failed");
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.dir = fs::canonical(fs::temp_directory_path()) /
            fmt::format("tavro-result-scan-bench-{}", ::getpid());
    fs::create_directories(f.dir / "root" / "_global");
    f.engine = engine::Engine::open({}).value();
    auto conn = f.engine->connect().value();
    const std::int64_t per = kRows / kFragments;
    for (int i = 0; i < kFragments; ++i) {
      f.files.push_back((f.dir / "root" / "_global" / fmt::format("frag{}.parquet", i)).string());
      must(conn
               ->execute(fmt::format(
                   "COPY (SELECT 'r' || i AS _row_id, i AS n, i % 100 AS k, 'label-' || (i % "
                   "1000) AS label FROM range({}, {}) t(i)) TO '{}' (FORMAT parquet)",
                   i * per, (i + 1) * per, f.files.back()))
               .has_value(),
           "fragment write failed");
    }
    catalog::SqliteOpenOptions co;
    co.artifact_dir = (f.dir / "catalog").string();
    co.env = config::env_from_map({});
    f.catalog.emplace(catalog::Catalog::open_sqlite(co).value());
    must(f.catalog->migrate().has_value(), "migrate failed");
    const std::string root = "file://" + (f.dir / "root").string();
    storage::RegistryOptions ro;
    ro.local_directories = {(f.dir / "root").string()};
    ro.result_root = storage::StorageUrl::parse(root).value();
    store::ResultStoreOptions so{storage::StorageUrl::parse(root).value(),
                                 catalog::TenantCatalog(*f.catalog, db::TenantBinding::make()),
                                 std::make_shared<storage::StorageRegistry>(std::move(ro)),
                                 f.engine,
                                 {},
                                 nullptr,
                                 {},
                                 f.dir};
    f.store = store::ResultStore::open(std::move(so)).value();
    publish(f, "plain", 0);
    publish(f, "masked", kMasked);
    f.conn = f.engine->connect().value();
    return f;
  }();
  return f;
}

void run(benchmark::State& state, const std::string& sql) {
  auto& f = fixture();
  for (auto _ : state) {
    auto stream = f.conn->query_arrow(sql);
    if (!stream) return state.SkipWithError(stream.error().display().c_str());
    ArrowArray batch;
    while (true) {
      if (!stream->next(&batch)) return state.SkipWithError("stream failed");
      if (!batch.release) break;
      batch.release(&batch);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::string file_list() {
  std::string list;
  for (const auto& file : fixture().files) {
    if (!list.empty()) list += ", ";
    list += fmt::format("'{}'", file);
  }
  return list;
}

void BM_ReadParquet(benchmark::State& state) {
  run(state, fmt::format("SELECT count(*), sum(n), min(label) FROM read_parquet([{}]) WHERE {}",
                         file_list(), kFilter));
}
void BM_ResultCatalogScan(benchmark::State& state) {
  run(state, fmt::format("SELECT count(*), sum(n), min(label) FROM tavro.plain WHERE {}", kFilter));
}
void BM_ResultCatalogMaskedScan(benchmark::State& state) {
  run(state,
      fmt::format("SELECT count(*), sum(n), min(label) FROM tavro.masked WHERE {}", kFilter));
}

BENCHMARK(BM_ReadParquet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResultCatalogScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResultCatalogMaskedScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

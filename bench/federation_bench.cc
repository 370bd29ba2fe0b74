// Postgres and MySQL sources: a table of TAVRO_BENCH_ROWS rows (default
// 1,000,000) scanned through the source with projection, filter and limit
// pushdown, and with query shapes the remote cannot be given (a filter the
// engine keeps, all columns, a limit above such a filter), against the
// remote's own export of the table in the same run (Postgres COPY ... TO
// STDOUT, MySQL SELECT streamed, both written to a file).
//
// TAVRO_BENCH_FIXTURES names a directory holding postgres/env and
// mariadb/env as the test fixtures write them (tests/fixtures/*.sh start
// <dir>/<name>). Counter "remote_bytes": the value bytes of the rows the
// remote returns for the query the scan sends (measured by running that
// query over the client library directly).
//
// A Parquet source on a local root: TAVRO_BENCH_PARQUET_ROWS rows (default
// 10,000,000) in four files scanned through the source, against the
// engine's own read_parquet of the same files in the same run. These need
// no fixtures (--benchmark_filter=parquet runs them alone).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <source_location>

#include "base/quoting.h"
#include "db/catalog/catalog.h"
#include "db/source/sealing.h"
#include "db/source/source_registry.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void must(bool ok, const std::string& what,
          std::source_location at = std::source_location::current()) {
  if (!ok) {
    std::fprintf(stderr, "federation bench (line %u): %s\n", at.line(), what.c_str());
    std::exit(1);
  }
}

std::int64_t rows() {
  const char* n = std::getenv("TAVRO_BENCH_ROWS");
  return n ? std::atoll(n) : 1'000'000;
}

std::map<std::string, std::string> fixture(const std::string& name) {
  const char* dir = std::getenv("TAVRO_BENCH_FIXTURES");
  must(dir, "TAVRO_BENCH_FIXTURES is not set");
  std::map<std::string, std::string> out;
  std::ifstream in(fs::path(dir) / name / "env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  must(!out.empty(), "no env for " + name);
  return out;
}

PGconn* pg_connect() {
  auto e = fixture("postgres");
  auto info = fmt::format("host={} port={} user={} password={} dbname={} sslmode=require",
                          e["TAVRO_TEST_PG_HOST"], e["TAVRO_TEST_PG_PORT"], e["TAVRO_TEST_PG_USER"],
                          e["TAVRO_TEST_PG_PASSWORD"], e["TAVRO_TEST_PG_DATABASE"]);
  PGconn* c = PQconnectdb(info.c_str());
  must(PQstatus(c) == CONNECTION_OK, PQerrorMessage(c));
  return c;
}

MYSQL* my_connect() {
  auto e = fixture("mariadb");
  MYSQL* m = mysql_init(nullptr);
  my_bool yes = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
  must(mysql_real_connect(m, "127.0.0.1", e["TAVRO_TEST_MYSQL_USER"].c_str(),
                          e["TAVRO_TEST_MYSQL_PASSWORD"].c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(e["TAVRO_TEST_MYSQL_PORT"])), nullptr, 0),
       mysql_error(m));
  return m;
}

constexpr const char* kDb = "tavro_federation_bench";

// The same table on both servers: id, an integer, a double and a text.
void load_tables() {
  static bool done = [] {
    const auto n = rows();
    PGconn* pg = pg_connect();
    for (const auto& sql :
         {std::string("DROP TABLE IF EXISTS bench"),
          std::string("CREATE TABLE bench (id int8, k int4, v float8, s text)"),
          fmt::format("INSERT INTO bench SELECT g, g % 1000, g * 0.5, 'row-' || g FROM "
                      "generate_series(1, {}) g",
                      n),
          std::string("ANALYZE bench")}) {
      PGresult* r = PQexec(pg, sql.c_str());
      must(PQresultStatus(r) == PGRES_COMMAND_OK, sql + ": " + PQerrorMessage(pg));
      PQclear(r);
    }
    PQfinish(pg);
    MYSQL* m = my_connect();
    for (const auto& sql :
         {fmt::format("DROP DATABASE IF EXISTS {}", kDb), fmt::format("CREATE DATABASE {}", kDb),
          fmt::format("CREATE TABLE {}.bench (id BIGINT, k INT, v DOUBLE, s VARCHAR(32))", kDb),
          fmt::format("INSERT INTO {}.bench SELECT seq, seq % 1000, seq * 0.5, CONCAT('row-', seq) "
                      "FROM {}.seq_1_to_{}",
                      kDb, kDb, n)}) {
      int rc = mysql_query(m, sql.c_str());
      must(rc == 0, fmt::format("{}: {} {} {}", sql, rc, mysql_errno(m), mysql_error(m)));
    }
    mysql_close(m);
    return true;
  }();
  (void)done;
}

struct Sources {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<source::SourceRegistry> registry;
  std::shared_ptr<const source::CachedSource> pg;
  std::shared_ptr<const source::CachedSource> my;
};

Sources& sources() {
  static Sources s = [] {
    load_tables();
    Sources out;
    out.engine = engine::Engine::open({}).value();
    fs::path dir = fs::temp_directory_path() / fmt::format("tavro-federation-bench-{}", ::getpid());
    fs::create_directories(dir);
    catalog::SqliteOpenOptions o;
    o.artifact_dir = dir.string();
    o.env = catalog::env_from_map({});
    auto cat = catalog::Catalog::open_sqlite(o);
    must(cat.has_value(), "catalog");
    must(cat->migrate().has_value(), "migrate");
    source::SourceBuildOptions options;
    options.allow_local_hosts = true;
    options.sealing_key = config::SecretString(kKey);
    out.registry = source::SourceRegistry::make(out.engine, *cat, options).value();
    auto pe = fixture("postgres");
    auto me = fixture("mariadb");
    auto build = [&](std::string id, catalog::SourceType type, std::string url,
                     std::string password) {
      source::SourceDefinition def{type, {}};
      def.connection.url = std::move(url);
      def.connection.options["password"] = std::move(password);
      def.connection =
          source::seal_source_secrets(def.connection, config::SecretString(kKey), id, std::nullopt)
              .value();
      auto built = out.registry->get_or_build(id, def, std::nullopt);
      must(built.has_value(), built ? "" : built.error().display());
      return *built;
    };
    out.pg = build(
        "pgb", catalog::SourceType::Postgres,
        fmt::format("postgres://{}@{}:{}/{}", pe["TAVRO_TEST_PG_USER"], pe["TAVRO_TEST_PG_HOST"],
                    pe["TAVRO_TEST_PG_PORT"], pe["TAVRO_TEST_PG_DATABASE"]),
        pe["TAVRO_TEST_PG_PASSWORD"]);
    out.my = build("myb", catalog::SourceType::Mysql,
                   fmt::format("mysql://{}@127.0.0.1:{}/{}", me["TAVRO_TEST_MYSQL_USER"],
                               me["TAVRO_TEST_MYSQL_PORT"], kDb),
                   me["TAVRO_TEST_MYSQL_PASSWORD"]);
    return out;
  }();
  return s;
}

// Value bytes of the rows the remote returns for its own query.
std::uint64_t pg_bytes(const std::string& sql) {
  PGconn* c = pg_connect();
  PQsendQuery(c, sql.c_str());
  PQsetSingleRowMode(c);
  std::uint64_t bytes = 0;
  while (PGresult* r = PQgetResult(c)) {
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j)
        bytes += static_cast<std::uint64_t>(PQgetlength(r, i, j));
    PQclear(r);
  }
  PQfinish(c);
  return bytes;
}

std::uint64_t my_bytes(const std::string& sql) {
  MYSQL* m = my_connect();
  must(mysql_query(m, sql.c_str()) == 0, mysql_error(m));
  MYSQL_RES* res = mysql_use_result(m);
  std::uint64_t bytes = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    (void)row;
    auto* len = mysql_fetch_lengths(res);
    for (unsigned j = 0; j < mysql_num_fields(res); ++j) bytes += len[j];
  }
  mysql_free_result(res);
  mysql_close(m);
  return bytes;
}

struct Shape {
  const char* name;
  // Over the table as `t`.
  const char* query;
  // The query the remote receives, for its bytes (Postgres, MySQL).
  const char* pg_remote;
  const char* my_remote;
};

// Each pushed shape beside the same result computed with nothing pushed.
const Shape kShapes[] = {
    {"projection_pushed", "SELECT sum(id) FROM t", "SELECT id FROM public.bench",
     "SELECT id FROM tavro_federation_bench.bench"},
    {"projection_none", "SELECT sum(id), sum(k), sum(v), max(s) FROM t",
     "SELECT id, k, v, s FROM public.bench",
     "SELECT id, k, v, s FROM tavro_federation_bench.bench"},
    {"filter_pushed", "SELECT count(*), sum(v) FROM t WHERE k = 7",
     "SELECT v FROM public.bench WHERE k = 7",
     "SELECT v FROM tavro_federation_bench.bench WHERE k = 7"},
    {"filter_none", "SELECT count(*), sum(v) FROM t WHERE k % 1000 = 7",
     "SELECT k, v FROM public.bench", "SELECT k, v FROM tavro_federation_bench.bench"},
    {"limit_pushed", "SELECT * FROM t LIMIT 1000", "SELECT * FROM public.bench LIMIT 1000",
     "SELECT * FROM tavro_federation_bench.bench LIMIT 1000"},
    {"limit_none", "SELECT * FROM t WHERE k % 1000 >= 0 LIMIT 1000", "SELECT * FROM public.bench",
     "SELECT * FROM tavro_federation_bench.bench"},
};

void BM_SourceScan(benchmark::State& state, bool postgres, const Shape* shape) {
  auto& s = sources();
  const auto& cached = postgres ? s.pg : s.my;
  auto scan = cached->table("bench")->scan_sql("");
  must(scan.has_value(), "scan");
  std::string sql = fmt::format("WITH t AS ({}) {}", *scan, shape->query);
  db::UnscopedSection unscoped;
  auto conn = s.engine->connect().value();
  for (auto _ : state) {
    auto st = conn->execute(sql);
    must(st.has_value(), st ? "" : st.error().display());
  }
  state.counters["remote_bytes"] =
      static_cast<double>(postgres ? pg_bytes(shape->pg_remote) : my_bytes(shape->my_remote));
  state.counters["rows"] = static_cast<double>(rows());
}

// The anchor: the remote's own export of the whole table into a file.
void BM_RemoteExport(benchmark::State& state, bool postgres) {
  load_tables();
  fs::path file = fs::temp_directory_path() / fmt::format("tavro-federation-export-{}", ::getpid());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    bytes = 0;
    if (postgres) {
      PGconn* c = pg_connect();
      PGresult* r = PQexec(c, "COPY bench TO STDOUT");
      must(PQresultStatus(r) == PGRES_COPY_OUT, PQerrorMessage(c));
      PQclear(r);
      char* buf = nullptr;
      int n;
      while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
        std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
        bytes += static_cast<std::uint64_t>(n);
        PQfreemem(buf);
      }
      PQclear(PQgetResult(c));
      PQfinish(c);
    } else {
      MYSQL* m = my_connect();
      must(mysql_query(m, "SELECT * FROM tavro_federation_bench.bench") == 0, mysql_error(m));
      MYSQL_RES* res = mysql_use_result(m);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        auto* len = mysql_fetch_lengths(res);
        for (unsigned j = 0; j < 4; ++j) {
          if (row[j]) std::fwrite(row[j], 1, len[j], out);
          std::fputc(j == 3 ? '\n' : '\t', out);
          bytes += len[j] + 1;
        }
      }
      mysql_free_result(res);
      mysql_close(m);
    }
    std::fclose(out);
  }
  fs::remove(file);
  state.counters["remote_bytes"] = static_cast<double>(bytes);
}

std::int64_t parquet_rows() {
  const char* n = std::getenv("TAVRO_BENCH_PARQUET_ROWS");
  return n ? std::atoll(n) : 10'000'000;
}

// Four Parquet files under a source root, one source over the directory.
struct ParquetFiles {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<source::SourceRegistry> registry;
  std::shared_ptr<const source::CachedSource> source;
  std::vector<std::string> files;
};

ParquetFiles& parquet_files() {
  static ParquetFiles p = [] {
    ParquetFiles out;
    out.engine = engine::Engine::open({}).value();
    fs::path dir = fs::temp_directory_path() / fmt::format("tavro-parquet-bench-{}", ::getpid());
    fs::path root = dir / "root";
    fs::create_directories(root / "events");
    catalog::SqliteOpenOptions o;
    o.artifact_dir = (dir / "artifacts").string();
    o.env = catalog::env_from_map({});
    auto cat = catalog::Catalog::open_sqlite(o);
    must(cat.has_value(), "catalog");
    must(cat->migrate().has_value(), "migrate");
    source::SourceBuildOptions options;
    options.roots = {root};
    out.registry = source::SourceRegistry::make(out.engine, *cat, options).value();

    constexpr int kFiles = 4;
    const auto n = parquet_rows();
    auto conn = out.engine->connect().value();
    for (int f = 0; f < kFiles; ++f) {
      auto file = (root / "events" / fmt::format("part-{}.parquet", f)).string();
      auto st = conn->execute(fmt::format(
          "COPY (SELECT i AS id, (i % 1000)::INTEGER AS k, i * 0.5 AS v, 'row-' || i AS s FROM "
          "range({}, {}) r(i)) TO {} (FORMAT parquet)",
          n * f / kFiles, n * (f + 1) / kFiles, quote_string_literal(file)));
      must(st.has_value(), st ? "" : st.error().display());
      out.files.push_back(file);
    }
    source::SourceDefinition def{catalog::SourceType::File, {}};
    def.connection.url = (root / "events").string();
    def.connection.format = catalog::SourceFormat::Parquet;
    auto built = out.registry->get_or_build("pqb", def, std::nullopt);
    must(built.has_value(), built ? "" : built.error().display());
    out.source = *built;
    return out;
  }();
  return p;
}

const std::pair<const char*, const char*> kParquetShapes[] = {
    {"all_columns", "SELECT sum(id), sum(k), sum(v), max(s) FROM t"},
    {"one_column", "SELECT sum(v) FROM t"},
    {"filter", "SELECT count(*), sum(v) FROM t WHERE k = 7"},
};

// `through_source`: the source's scan; else read_parquet of its files.
void BM_ParquetScan(benchmark::State& state, bool through_source, const char* query) {
  auto& p = parquet_files();
  std::string from;
  if (through_source) {
    auto scan = p.source->table("events")->scan_sql("");
    must(scan.has_value(), "scan");
    from = *scan;
  } else {
    std::string list;
    for (const auto& f : p.files) list += (list.empty() ? "" : ", ") + quote_string_literal(f);
    from = fmt::format("SELECT * FROM read_parquet([{}])", list);
  }
  std::string sql = fmt::format("WITH t AS ({}) {}", from, query);
  db::UnscopedSection unscoped;
  auto conn = p.engine->connect().value();
  for (auto _ : state) {
    auto st = conn->execute(sql);
    must(st.has_value(), st ? "" : st.error().display());
  }
  state.counters["rows"] = static_cast<double>(parquet_rows());
}

void register_all() {
  for (const auto& [name, query] : kParquetShapes) {
    for (bool through_source : {false, true}) {
      benchmark::RegisterBenchmark(
          fmt::format("parquet/{}/{}", through_source ? "source" : "read_parquet", name).c_str(),
          BM_ParquetScan, through_source, query)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  for (bool postgres : {true, false}) {
    const char* db = postgres ? "postgres" : "mysql";
    benchmark::RegisterBenchmark(fmt::format("export/{}", db).c_str(), BM_RemoteExport, postgres)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    for (const auto& shape : kShapes) {
      benchmark::RegisterBenchmark(fmt::format("source/{}/{}", db, shape.name).c_str(),
                                   BM_SourceScan, postgres, &shape)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

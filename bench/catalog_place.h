#pragma once

// Bench-only: a fresh, migrated catalog for a catalog benchmark, on SQLite in
// a temporary folder or on Postgres in a database of its own created from
// TAVRO_BENCH_PG_URL (tests/fixtures/postgres.sh start <dir> writes one as
// TAVRO_TEST_PG_URL in <dir>/env); dropped again by drop_place.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/must.h"
#include "db/catalog/catalog.h"

namespace tavro::catalog::bench {

using tavro::bench::must;

struct Place {
  std::optional<Catalog> catalog;
  std::filesystem::path dir;
  std::string pg_db;
  std::string pg_base;
  // The benchmark database's own URL.
  std::string pg_url;
};

inline std::string suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

inline std::unique_ptr<Place> make_place(bool postgres, std::string_view dir_prefix) {
  auto p = std::make_unique<Place>();
  if (!postgres) {
    p->dir = std::filesystem::temp_directory_path() / fmt::format("{}{}", dir_prefix, suffix());
    SqliteOpenOptions o;
    o.artifact_dir = p->dir.string();
    o.env = env_from_map({});
    auto c = Catalog::open_sqlite(o);
    must(c.has_value(), c ? "" : c.error().display());
    p->catalog = *c;
  } else {
    p->pg_base = std::getenv("TAVRO_BENCH_PG_URL");
    p->pg_db = fmt::format("tavro_bench_{}", suffix());
    auto admin = Catalog::open_postgres({p->pg_base, 1, std::nullopt});
    must(admin.has_value(), admin ? "" : admin.error().display());
    must(admin->query_on_pool(fmt::format("CREATE DATABASE {}", p->pg_db), {}).has_value(),
         "create database");
    admin->close();
    p->pg_url = p->pg_base.substr(0, p->pg_base.rfind('/') + 1) + p->pg_db;
    auto c = Catalog::open_postgres({p->pg_url, 8, std::nullopt});
    must(c.has_value(), c ? "" : c.error().display());
    p->catalog = *c;
  }
  must(p->catalog->migrate().has_value(), "migrate");
  return p;
}

inline void drop_place(std::unique_ptr<Place> p) {
  p->catalog->close();
  if (!p->pg_db.empty()) {
    auto admin = Catalog::open_postgres({p->pg_base, 1, std::nullopt});
    if (admin) {
      // Clean-up of the benchmark database; a leftover one is harmless.
      (void)admin->query_on_pool(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", p->pg_db),
                                 {});
      admin->close();
    }
  } else {
    std::filesystem::remove_all(p->dir);
  }
}

// Postgres cases skip themselves when no server is named.
inline bool skip_postgres(benchmark::State& state, bool postgres) {
  if (postgres && !std::getenv("TAVRO_BENCH_PG_URL")) {
    state.SkipWithError("TAVRO_BENCH_PG_URL is not set");
    return true;
  }
  return false;
}

}  // namespace tavro::catalog::bench

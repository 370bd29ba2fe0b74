// Outside sources through a client's SQL: file sources on local roots and
// on the S3 emulator, read as <source>.public.<table>, each scoped to the
// tenants that may see it and, row by row, by its tenant column.

#include "db/source/testing/source_test_support.h"

namespace tavro::source {
namespace {

using namespace tavro::source::testing;

// Each format, its columns inferred from the files, read through the
// source's table; the extension rules of JSON lines.
TEST_F(SourceTest, FileFormatsReadWithInferredColumns) {
  write_parquet(data_ / "pq" / "events.parquet", "SELECT 1::BIGINT AS id, 'x' AS name");
  write_parquet(data_ / "pq" / "more" / "events2.parquet", "SELECT 2::BIGINT AS id, 'y' AS name");
  write_file(data_ / "csv" / "a.csv", "id,name\n3,z\n");
  write_file(data_ / "csv" / "b.csv.gz", "id,name\n4,w\n");
  write_file(data_ / "json" / "a.json",
             "{\"id\": 5, \"name\": \"v\"}\n{\"id\": 6, \"name\": \"u\"}\n");
  write_file(data_ / "arr" / "a.json",
             "[{\"id\": 10, \"name\": \"q\"},\n {\"id\": 11, \"name\": \"p\"}]\n");
  write_file(data_ / "nd" / "a.ndjson", "{\"id\": 7, \"name\": \"t\"}\n");
  write_file(data_ / "jl" / "a.jsonl", "{\"id\": 8, \"name\": \"s\"}\n");
  write_file(data_ / "jl" / "b.ndjson", "{\"id\": 9, \"name\": \"r\"}\n");
  open_registry();

  struct Case {
    const char* id;
    std::string dir;
    catalog::SourceFormat format;
    std::optional<std::string> extension;
    std::string table;
    std::string expected;
  };
  using F = catalog::SourceFormat;
  const Case cases[] = {
      {"pq", "pq", F::Parquet, std::nullopt, "pq", "1|x,2|y"},
      {"csv", "csv", F::Csv, std::nullopt, "csv", "3|z"},
      // A ".csv.gz" file is read as the uncompressed text it holds.
      {"csvgz", "csv", F::Csv, ".csv.gz", "csv", "4|w"},
      {"js", "json", F::Json, std::nullopt, "json", "5|v,6|u"},
      // A JSON array is one row per element, not one row holding a list.
      {"arr", "arr", F::Json, std::nullopt, "arr", "10|q,11|p"},
      {"nd", "nd", F::JsonLines, std::nullopt, "nd", "7|t"},
      // Both extensions present: only the ".jsonl" files are read.
      {"jl", "jl", F::JsonLines, std::nullopt, "jl", "8|s"},
      {"json_over_ndjson", "nd", F::Json, std::nullopt, "nd",
       "ERROR: Source error: json_over_ndjson: "},
  };
  for (const auto& c : cases) {
    auto conn = file_source((data_ / c.dir).string(), c.format);
    conn.file_extension = c.extension;
    add(c.id, conn, std::nullopt);
    auto got = rows(kA, fmt::format("SELECT id, name FROM {}.public.{}", c.id, c.table));
    if (c.expected.starts_with("ERROR")) {
      EXPECT_NE(got.find("no files matched extension '.json'"), std::string::npos) << c.id << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.id;
    }
  }
  // The columns are the files' own.
  auto conn = session_->connect_client(kA);
  ASSERT_OK(conn);
  auto schema = (*conn)->engine_connection().table_schema("pq", "public", "pq");
  ASSERT_OK(schema);
  EXPECT_EQ((*schema)->to_string(), "id: Int64, name: Utf8");
}

// A source's tenant column scopes its rows; the column belongs to the
// source's own table, never to another source whose id equals the
// table's name.
TEST_F(SourceTest, TenantColumnScopesRowsOfItsOwnTable) {
  write_parquet(data_ / "s" / "t.parquet",
                fmt::format("SELECT * FROM (VALUES (1, '{}'), (2, '{}'), (3, NULL)) v(n, owner)",
                            kA.to_string(), kB.to_string()));
  write_parquet(data_ / "other" / "u.parquet",
                fmt::format("SELECT 10 AS x, '{}' AS owner", kB.to_string()));
  open_registry();
  auto s = file_source((data_ / "s" / "t.parquet").string(), catalog::SourceFormat::Parquet);
  s.tenant_column = "owner";
  add("s", s, std::nullopt);
  auto t = file_source((data_ / "other").string(), catalog::SourceFormat::Parquet);
  t.tenant_column = "x";
  add("t", t, std::nullopt);

  EXPECT_EQ(rows(kA, "SELECT n FROM s.public.t"), "1,3");
  EXPECT_EQ(rows(kB, "SELECT n FROM s.public.t"), "2,3");
  EXPECT_EQ(rows(std::nullopt, "SELECT n FROM s.public.t"), "3");
  // Filtered whatever the statement's shape: a join, a subquery, a CTE.
  EXPECT_EQ(rows(kA, "WITH c AS (SELECT * FROM s.public.t) SELECT count(*) FROM c"), "2");
  EXPECT_EQ(rows(kA, "SELECT n FROM s.public.t WHERE n IN (SELECT n FROM s.public.t)"), "1,3");

  // A table without the named column is refused when built: its scans
  // could never be scoped.
  auto bad = file_source((data_ / "other").string(), catalog::SourceFormat::Parquet);
  bad.tenant_column = "tenant";
  add("bad", bad, std::nullopt);
  auto got = rows(kA, "SELECT * FROM bad.public.other");
  EXPECT_NE(got.find("the tenant column `tenant` is not a column of table `other`"),
            std::string::npos)
      << got;
}

// Another tenant's source is no source at all: not readable, not listed,
// and naming it fails exactly as naming an id nobody registered.
TEST_F(SourceTest, AnotherTenantsSourceIsNotFound) {
  write_parquet(data_ / "a" / "items.parquet", "SELECT 1 AS n");
  write_parquet(data_ / "b" / "items.parquet", "SELECT 2 AS n");
  add("a_src", file_source((data_ / "a").string(), catalog::SourceFormat::Parquet), kA);
  add("b_src", file_source((data_ / "b").string(), catalog::SourceFormat::Parquet), kB);
  add("shared", file_source((data_ / "b").string(), catalog::SourceFormat::Parquet), std::nullopt);
  open_registry();

  EXPECT_EQ(rows(kA, "SELECT n FROM a_src.public.a"), "1");
  EXPECT_EQ(rows(kB, "SELECT n FROM b_src.public.b"), "2");
  EXPECT_EQ(rows(kB, "SELECT n FROM a_src.public.a"), "ERROR: source `a_src` not found");
  EXPECT_EQ(rows(kB, "SELECT n FROM nobody.public.a"), "ERROR: source `nobody` not found");
  EXPECT_EQ(rows(std::nullopt, "SELECT n FROM a_src.public.a"), "ERROR: source `a_src` not found");
  EXPECT_EQ(rows(std::nullopt, "SELECT n FROM shared.public.b"), "2");
  // Through a subquery too, and not through a join with a visible source.
  EXPECT_EQ(rows(kB,
                 "SELECT * FROM b_src.public.b JOIN (SELECT n AS m FROM a_src.public.a) "
                 "ON true"),
            "ERROR: source `a_src` not found");

  // Listings (as the catalog metadata commands run them, outside the
  // gate) show the tenant's own and the shared sources only.
  EXPECT_EQ(listing(kA,
                    "SELECT database_name FROM duckdb_databases() WHERE database_name IN ('a_src', "
                    "'b_src', 'shared')"),
            "a_src,shared");
  EXPECT_EQ(listing(kB,
                    "SELECT DISTINCT table_catalog FROM information_schema.tables WHERE "
                    "table_catalog IN ('a_src', 'b_src', 'shared')"),
            "b_src,shared");
  auto names = registry_->cached_names({false, kB});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b_src", "shared"}));
  EXPECT_TRUE(registry_->table_names("a_src", {false, kB}).empty());
  EXPECT_EQ(registry_->table_names("a_src", {false, kA}), std::vector<std::string>{"a"});
  // The server's own work sees every source.
  EXPECT_EQ(registry_->cached_names({true, std::nullopt}).size(), 3u);
}

// Local paths are read only below a configured source root and never in or
// around the server's own directories, however the path is spelled.
TEST_F(SourceTest, LocalPathsOutsideTheRootsAreRefused) {
  write_parquet(data_ / "ok" / "t.parquet", "SELECT 1 AS n");
  const fs::path result_root = session_->allowed_directories().at(0);
  write_parquet(result_root / "leak" / "t.parquet", "SELECT 99 AS n");
  write_parquet(dir_.path() / "outside" / "t.parquet", "SELECT 98 AS n");
  fs::create_directory_symlink(dir_.path() / "outside", data_ / "link_out");
  fs::create_directory_symlink(result_root, data_ / "link_root");
  fs::create_symlink(dir_.path() / "outside" / "t.parquet", data_ / "ok" / "escape.parquet");
  open_registry();

  const std::pair<const char*, std::string> refused[] = {
      {"etc", "/etc"},
      {"result_root", result_root.string()},
      {"result_leak", (result_root / "leak").string()},
      {"dotdot", (data_ / ".." / "outside").string()},
      {"link_out", (data_ / "link_out").string()},
      {"link_root", (data_ / "link_root").string()},
      {"staging", session_->staging_directory().string()},
      {"relative", "data/ok"},
      {"file_url", "file://" + (dir_.path() / "outside").string()},
  };
  for (const auto& [id, url] : refused) {
    add(id, file_source(url, catalog::SourceFormat::Parquet), std::nullopt);
    auto got = rows(kA, fmt::format("SELECT * FROM {}.public.t", id));
    EXPECT_NE(got.find("is not readable as a source"), std::string::npos) << id << ": " << got;
  }
  // A symlink inside the root that leads out is never followed, even when
  // its directory is a source.
  add("ok", file_source((data_ / "ok").string(), catalog::SourceFormat::Parquet), std::nullopt);
  auto got = rows(kA, "SELECT n FROM ok.public.ok");
  EXPECT_TRUE(got == "1" || got.starts_with("ERROR")) << got;
  EXPECT_EQ(got.find("98"), std::string::npos) << got;
}

class WideRootTest : public SourceTest {
 protected:
  WideRootTest() { wide_root_ = true; }
};

// A root that holds the server's own directories still never reaches them:
// not inside, not from around them.
TEST_F(WideRootTest, ServerDirectoriesAreRefusedUnderAWideRoot) {
  const fs::path result_root = session_->allowed_directories().at(0);
  write_parquet(result_root / "leak" / "t.parquet", "SELECT 99 AS n");
  write_parquet(data_ / "ok" / "t.parquet", "SELECT 1 AS n");
  open_registry();
  const std::pair<const char*, fs::path> refused[] = {
      {"result_root", result_root},
      {"result_leak", result_root / "leak"},
      {"staging", session_->staging_directory()},
      {"artifacts", dir_.path() / "artifacts"},
      {"around", dir_.path()},
  };
  for (const auto& [id, path] : refused) {
    add(id, file_source(path.string(), catalog::SourceFormat::Parquet), std::nullopt);
    auto got = rows(kA, fmt::format("SELECT * FROM {}.public.{}", id,
                                    quote_ident(table_name_from_url(path.string()))));
    EXPECT_NE(got.find("is not readable as a source"), std::string::npos) << id << ": " << got;
  }
  add("ok", file_source((data_ / "ok").string(), catalog::SourceFormat::Parquet), std::nullopt);
  EXPECT_EQ(rows(kA, "SELECT n FROM ok.public.ok"), "1");
}

// A source on object storage reads with its own sealed credentials; a
// second source on the same bucket never reads through the first one's.
TEST_F(SourceTest, CloudSourcesReadWithTheirOwnCredentialsOnly) {
  const std::string bucket = storage::testing::required("s3rver", "TAVRO_TEST_S3_BUCKET_2");
  const std::string prefix = storage::testing::unique_name();
  const std::string url = fmt::format("s3://{}/{}/events/", bucket, prefix);
  put_parquet_on_s3(url, prefix + "/events/part-0.parquet",
                    fmt::format("SELECT * FROM (VALUES (1, '{}'), (2, '{}')) v(n, owner)",
                                kA.to_string(), kB.to_string()));
  open_registry();
  auto with_keys = file_source(url, catalog::SourceFormat::Parquet);
  with_keys.cloud = config::CloudSection{storage::testing::s3_settings()};
  with_keys.tenant_column = "owner";
  add("cloud_a", with_keys, kA);
  EXPECT_EQ(rows(kA, "SELECT n FROM cloud_a.public.events"), "1");

  // The stored row holds the credential sealed, never in clear.
  auto options = catalog::testing::scalar_text(*catalog_,
                                               "SELECT options FROM sources WHERE source_id = "
                                               "'cloud_a'");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->find(storage::testing::required("s3rver", "TAVRO_TEST_S3_SECRET_ACCESS_KEY")),
            std::string::npos);
  EXPECT_NE(options->find("tavro-sealed:v1:"), std::string::npos);

  // Without credentials of its own: refused, not lent the first one's.
  add("cloud_none", file_source(url, catalog::SourceFormat::Parquet), kA);
  auto got = rows(kA, "SELECT n FROM cloud_none.public.events");
  EXPECT_NE(got.find("names its own credentials"), std::string::npos) << got;
  // With wrong credentials: its own store, which the emulator refuses.
  auto wrong = file_source(url, catalog::SourceFormat::Parquet);
  wrong.cloud = config::CloudSection{storage::testing::s3_settings(true)};
  add("cloud_wrong", wrong, kA);
  got = rows(kA, "SELECT n FROM cloud_wrong.public.events");
  EXPECT_TRUE(got.starts_with("ERROR")) << got;
  // A sealed value moved into another tenant's row does not open.
  {
    catalog::SourceRepo repo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make(kB)));
    auto moved = catalog::SourceConnection::deserialize(*options);
    ASSERT_TRUE(moved);
    ASSERT_OK(repo.insert_source("cloud_b", catalog::SourceType::File, *moved));
  }
  got = rows(kB, "SELECT n FROM cloud_b.public.events");
  EXPECT_NE(got.find("does not open"), std::string::npos) << got;
}

// The sources stored when the session opens are built then; a broken one
// is warned about and left out until a later use builds it; a source whose
// settings changed is built again at its next use.
TEST_F(SourceTest, SourcesRebuiltAtOpenAndWhenSettingsChange) {
  write_parquet(data_ / "good" / "t.parquet", "SELECT 1 AS n");
  fs::create_directories(data_ / "later");
  add("good", file_source((data_ / "good").string(), catalog::SourceFormat::Parquet), kA);
  add("later", file_source((data_ / "later").string(), catalog::SourceFormat::Parquet), kA);
  open_registry();
  EXPECT_TRUE(registry_->cached("good"));
  EXPECT_FALSE(registry_->cached("later"));

  write_parquet(data_ / "later" / "t.parquet", "SELECT 2 AS n");
  EXPECT_EQ(rows(kA, "SELECT n FROM later.public.later"), "2");
  auto first = registry_->cached("good");
  EXPECT_EQ(rows(kA, "SELECT n FROM good.public.good"), "1");
  EXPECT_EQ(registry_->cached("good"), first) << "unchanged settings reuse the build";

  // Another instance changes the row: the next use builds it again.
  write_parquet(data_ / "moved" / "good.parquet", "SELECT 3 AS n");
  auto changed =
      file_source((data_ / "moved" / "good.parquet").string(), catalog::SourceFormat::Parquet);
  auto text = changed.serialize();
  ASSERT_OK(text);
  auto updated = catalog_->transaction(false, catalog::CatalogIsolation::ReadCommitted,
                                       [&](catalog::CatalogConn& conn) {
                                         catalog::CatalogArgs a;
                                         a.push(catalog::CatalogValue::text(*text));
                                         return conn.execute(
                                             "UPDATE sources SET options = $1 WHERE source_id = "
                                             "'good'",
                                             a);
                                       });
  ASSERT_TRUE(updated);
  EXPECT_EQ(rows(kA, "SELECT n FROM good.public.good"), "3");
  EXPECT_NE(registry_->cached("good"), first);

  // A removed row: the next use finds no source and drops the cached one.
  ASSERT_TRUE(catalog_->transaction(
      false, catalog::CatalogIsolation::ReadCommitted, [&](catalog::CatalogConn& conn) {
        return conn.execute("DELETE FROM sources WHERE source_id = 'good'", {});
      }));
  EXPECT_EQ(rows(kA, "SELECT n FROM good.public.good"), "ERROR: source `good` not found");
  EXPECT_FALSE(registry_->cached("good"));
}

// A source read together with a result table in one statement, each scoped
// to the client's tenant.
TEST_F(SourceTest, JoinsWithResultTables) {
  write_parquet(data_ / "people" / "p.parquet",
                fmt::format("SELECT * FROM (VALUES (1, 'ann', '{}'), (2, 'bob', '{}')) "
                            "v(id, name, owner)",
                            kA.to_string(), kB.to_string()));
  use_result_store();
  open_registry();
  auto people = file_source((data_ / "people").string(), catalog::SourceFormat::Parquet);
  people.tenant_column = "owner";
  add("crm", people, std::nullopt);

  // Each tenant's result table holds what it could read of the source.
  const std::pair<TenantId, const char*> tenants[] = {{kA, "scores_a"}, {kB, "scores_b"}};
  for (const auto& [tenant, table] : tenants) {
    auto conn = session_->connect_client(tenant);
    ASSERT_OK(conn);
    auto made = client_rows(
        **conn, fmt::format("CREATE TABLE {} AS SELECT id, id * 10 AS score FROM crm.public.people",
                            table));
    ASSERT_FALSE(made.starts_with("ERROR")) << made;
  }
  EXPECT_EQ(rows(kA, "SELECT p.name, s.score FROM crm.public.people p JOIN scores_a s USING (id)"),
            "ann|10");
  EXPECT_EQ(rows(kB, "SELECT p.name, s.score FROM crm.public.people p JOIN scores_b s USING (id)"),
            "bob|20");
  // Another tenant's result table is no more readable joined with a source.
  EXPECT_TRUE(rows(kA, "SELECT count(*) FROM crm.public.people p JOIN scores_b s USING (id)")
                  .starts_with("ERROR"));
}

}  // namespace
}  // namespace tavro::source

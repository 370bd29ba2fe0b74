// DuckDB writes and reads Parquet at object-store URLs through our client,
// against the S3 and Azure emulators.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/engine/engine.h"
#include "platform/objstore/duckdb_file_system.h"
#include "tests/support/assert_ok.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::objstore {
namespace {

using tavro::testing::fixture_value;

using tavro::testing::unique_name;

// Runs a query whose result is one row of BIGINT columns.
std::vector<std::int64_t> one_row(engine::Connection& conn, const std::string& sql) {
  auto stream = conn.query_arrow(sql);
  EXPECT_OK(stream) << sql;
  if (!stream) return {};
  std::vector<std::int64_t> out;
  while (true) {
    ArrowArray batch;
    auto ok = stream->next(&batch);
    EXPECT_OK(ok) << sql;
    if (!ok || batch.release == nullptr) break;
    if (batch.length > 0 && out.empty()) {
      for (int64_t c = 0; c < batch.n_children; ++c) {
        const auto* values = static_cast<const std::int64_t*>(batch.children[c]->buffers[1]);
        out.push_back(values[batch.children[c]->offset]);
      }
    }
    batch.release(&batch);
  }
  return out;
}

class DuckDbObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto eng = engine::Engine::open(engine::EngineOptions{});
    ASSERT_OK(eng);
    engine_ = *eng;
    registry_ = std::make_shared<UrlStoreRegistry>();
    ASSERT_TRUE(install_file_system(*engine_, registry_));
    auto conn = engine_->connect();
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
  }

  std::shared_ptr<ObjectStore> s3_store() {
    S3Options o;
    o.bucket = fixture_value("s3rver", "TAVRO_TEST_S3_BUCKET").value_or("");
    o.endpoint = fixture_value("s3rver", "TAVRO_TEST_S3_ENDPOINT").value_or("");
    o.region = fixture_value("s3rver", "TAVRO_TEST_S3_REGION").value_or("");
    o.allow_http = true;
    o.access_key_id = Secret(fixture_value("s3rver", "TAVRO_TEST_S3_ACCESS_KEY_ID").value_or(""));
    o.secret_access_key =
        Secret(fixture_value("s3rver", "TAVRO_TEST_S3_SECRET_ACCESS_KEY").value_or(""));
    auto s = make_s3_store(o);
    EXPECT_OK(s);
    return s ? *s : nullptr;
  }

  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<UrlStoreRegistry> registry_;
  std::unique_ptr<engine::Connection> conn_;
};

TEST_F(DuckDbObjectStore, WritesAndReadsParquetAtAnS3Url) {
  auto store = s3_store();
  ASSERT_TRUE(store);
  std::string bucket = *fixture_value("s3rver", "TAVRO_TEST_S3_BUCKET");
  EXPECT_EQ(registry_->register_store("s3", bucket, store), nullptr);
  std::string url = fmt::format("s3://{}/{}/t.parquet", bucket, unique_name());

  // Enough rows for several row groups and a multipart upload.
  auto ok =
      conn_->execute(fmt::format("COPY (SELECT range AS id, hash(range) AS h, range * 2 AS v FROM "
                                 "range(1500000)) TO '{}' (FORMAT parquet, "
                                 "ROW_GROUP_SIZE 100000)",
                                 url));
  ASSERT_OK(ok);
  auto meta = store->head(url.substr(url.find('/', 5) + 1));
  ASSERT_OK(meta);
  EXPECT_GT(meta->size, 8u << 20);

  EXPECT_EQ(
      one_row(*conn_, fmt::format("SELECT count(*)::BIGINT, sum(v)::BIGINT, max(id)::BIGINT FROM "
                                  "read_parquet('{}')",
                                  url)),
      (std::vector<std::int64_t>{1500000, 1500000LL * 1499999, 1499999}));

  // Rewritten in place: the etag changes, so no cached range of the old
  // version is served.
  ok = conn_->execute(fmt::format(
      "COPY (SELECT range AS id, range * 3 AS v FROM range(10)) TO '{}' (FORMAT parquet)", url));
  ASSERT_OK(ok);
  EXPECT_EQ(
      one_row(*conn_,
              fmt::format("SELECT count(*)::BIGINT, sum(v)::BIGINT FROM read_parquet('{}')", url)),
      (std::vector<std::int64_t>{10, 135}));

  // Globs list the store.
  std::string dir = url.substr(0, url.rfind('/'));
  ok = conn_->execute(fmt::format(
      "COPY (SELECT 1::BIGINT AS id, 7::BIGINT AS v) TO '{}/u.parquet' (FORMAT parquet)", dir));
  ASSERT_OK(ok);
  EXPECT_EQ(one_row(*conn_,
                    fmt::format("SELECT count(*)::BIGINT FROM read_parquet('{}/*.parquet')", dir)),
            (std::vector<std::int64_t>{11}));
}

TEST_F(DuckDbObjectStore, WritesAndReadsParquetAtAnAzureUrl) {
  AzureOptions o;
  o.account = fixture_value("azurite", "TAVRO_TEST_AZURE_ACCOUNT").value_or("");
  o.container = fixture_value("azurite", "TAVRO_TEST_AZURE_CONTAINER").value_or("");
  o.endpoint = fixture_value("azurite", "TAVRO_TEST_AZURE_ENDPOINT").value_or("");
  o.allow_http = true;
  o.access_key = Secret(fixture_value("azurite", "TAVRO_TEST_AZURE_KEY").value_or(""));
  o.block_size = 1 << 20;  // several blocks
  auto store = make_azure_store(o);
  ASSERT_OK(store);
  registry_->register_store("azure", o.container, *store);
  std::string url = fmt::format("azure://{}/{}/t.parquet", o.container, unique_name());
  auto ok = conn_->execute(fmt::format(
      "COPY (SELECT range AS id, hash(range) AS h FROM range(300000)) TO '{}' (FORMAT parquet)",
      url));
  ASSERT_OK(ok);
  EXPECT_EQ(
      one_row(*conn_,
              fmt::format("SELECT count(*)::BIGINT, max(id)::BIGINT FROM read_parquet('{}')", url)),
      (std::vector<std::int64_t>{300000, 299999}));
}

TEST_F(DuckDbObjectStore, MissingObjectsAndUnregisteredBucketsFail) {
  auto store = s3_store();
  ASSERT_TRUE(store);
  std::string bucket = *fixture_value("s3rver", "TAVRO_TEST_S3_BUCKET");
  registry_->register_store("s3", bucket, store);
  auto missing = conn_->query_arrow(
      fmt::format("SELECT * FROM read_parquet('s3://{}/{}/none.parquet')", bucket, unique_name()));
  if (missing) {
    ArrowArray batch;
    auto next = missing->next(&batch);
    EXPECT_FALSE(next);
  }
  auto unregistered =
      conn_->execute("COPY (SELECT 1 AS x) TO 's3://not-registered/x.parquet' (FORMAT parquet)");
  ASSERT_FALSE(unregistered);
  EXPECT_NE(unregistered.error().display().find("no object store is registered"), std::string::npos)
      << unregistered.error().display();
}

// A pattern in the first segment lists the bucket's root; the matched URLs
// keep the "/" between the bucket and the key.
TEST_F(DuckDbObjectStore, GlobsAtTheBucketRoot) {
  registry_->register_store("gs", "bkt", make_memory_store());
  for (const char* name : {"a.parquet", "b.parquet", "dir/c.parquet"}) {
    auto ok = conn_->execute(
        fmt::format("COPY (SELECT 1::BIGINT AS id) TO 'gs://bkt/{}' (FORMAT parquet)", name));
    ASSERT_OK(ok);
  }
  EXPECT_EQ(one_row(*conn_, "SELECT count(*)::BIGINT FROM read_parquet('gs://bkt/*.parquet')"),
            (std::vector<std::int64_t>{2}));
  EXPECT_EQ(one_row(*conn_, "SELECT count(*)::BIGINT FROM read_parquet('gs://bkt/d*/*.parquet')"),
            (std::vector<std::int64_t>{1}));
}

TEST_F(DuckDbObjectStore, RegistrationReplacesAndHandsBackThePreviousStore) {
  auto a = make_memory_store();
  auto b = make_memory_store();
  EXPECT_EQ(registry_->register_store("gs", "bkt", a), nullptr);
  EXPECT_EQ(registry_->register_store("gs", "bkt", b), a);
  auto r = registry_->resolve("gs://bkt/x/y.parquet");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, b);
  EXPECT_EQ(r->second, "x/y.parquet");
  EXPECT_FALSE(registry_->resolve("gs://other/x"));
  EXPECT_TRUE(UrlStoreRegistry::handles_url("abfss://c/x"));
  EXPECT_FALSE(UrlStoreRegistry::handles_url("file:///etc/passwd"));
  EXPECT_FALSE(UrlStoreRegistry::handles_url("memory://a/b"));
}

// Forwards to a store and counts the reads it is asked for: what a scan
// costs a cloud store in round trips.
class CountingStore final : public ObjectStore {
 public:
  explicit CountingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  Result<PutResult> put(std::string_view path, std::string_view bytes,
                        const PutOptions& options) override {
    return inner_->put(path, bytes, options);
  }
  Result<GetResult> get(std::string_view path, const GetOptions& options) override {
    (options.head ? heads : options.suffix ? tails : ranges) += 1;
    if (refuse_reads && !options.head) return std::unexpected(*refuse_reads);
    return inner_->get(path, options);
  }
  Status remove(std::string_view path) override { return inner_->remove(path); }
  Result<ListPage> list_page(std::string_view prefix, const ListOptions& options,
                             std::string_view token) override {
    return inner_->list_page(prefix, options, token);
  }
  Result<std::unique_ptr<Upload>> put_multipart(std::string_view path,
                                                const PutOptions& options) override {
    return inner_->put_multipart(path, options);
  }
  void reset() { heads = tails = ranges = 0; }

  int heads = 0, tails = 0, ranges = 0;
  // Reads of bytes fail so, while the object's metadata is still answered.
  std::optional<Error> refuse_reads;

 private:
  std::shared_ptr<ObjectStore> inner_;
};

// Objects on either side of the bytes read at open, and an empty one, read
// back byte for byte from the memory store and the S3 emulator: each 8
// bytes hold their own offset, so a misplaced range shows. Opening costs
// one read, which holds all of an object up to 64 KiB and the tail of a
// larger one; only what lies before the tail is read again. A replaced
// object is read anew.
TEST_F(DuckDbObjectStore, ObjectsOfEverySizeReadBackWhole) {
  auto contents = [](std::uint64_t size, std::uint64_t shift) {
    std::string bytes;
    for (std::uint64_t i = 0; i < size / 8; ++i) bytes += fmt::format("{:08}", i + shift);
    return bytes;
  };
  const std::string prefix = unique_name();
  for (auto [scheme, inner] : {std::pair{"gs", make_memory_store()}, std::pair{"s3", s3_store()}}) {
    ASSERT_TRUE(inner);
    auto store = std::make_shared<CountingStore>(inner);
    const std::string bucket =
        scheme == std::string("gs") ? "sizes" : *fixture_value("s3rver", "TAVRO_TEST_S3_BUCKET");
    registry_->register_store(scheme, bucket, store);
    for (std::uint64_t size :
         {0ull, 8ull, 65528ull, 65536ull, 65544ull, 131072ull, 131080ull, 300000ull}) {
      for (std::uint64_t shift : {0ull, 5ull}) {
        const std::string key = fmt::format("{}/o{}", prefix, size);
        ASSERT_OK(store->put(key, contents(size, shift), {}));
        store->reset();
        const std::string sql = fmt::format(
            "SELECT octet_length(content)::BIGINT, (content = (SELECT coalesce(string_agg(lpad((i "
            "+ {})::VARCHAR, 8, '0'), '' ORDER BY i), '') FROM range({}) r(i))::BLOB)::BIGINT FROM "
            "read_blob('{}://{}/{}')",
            shift, size / 8, scheme, bucket, key);
        EXPECT_EQ(one_row(*conn_, sql),
                  (std::vector<std::int64_t>{static_cast<std::int64_t>(size), 1}))
            << scheme << " " << size << " " << shift;
        // The engine asks whether a named file exists before it opens it.
        EXPECT_EQ(store->heads, 1) << scheme << " " << size;
        EXPECT_EQ(store->tails, 1) << scheme << " " << size;
        EXPECT_EQ(store->ranges, size > 65536 ? 1 : 0) << scheme << " " << size;
      }
    }
    // The Parquet reader reads its footer, then its column chunks: of a
    // small object, all from the bytes read at open.
    for (int rows : {1000, 100000}) {
      const std::string url = fmt::format("{}://{}/{}/p{}.parquet", scheme, bucket, prefix, rows);
      ASSERT_OK(conn_->execute(fmt::format(
          "COPY (SELECT range AS id, range * 3 AS v FROM range({})) TO '{}' (FORMAT parquet)", rows,
          url)));
      store->reset();
      EXPECT_EQ(
          one_row(
              *conn_,
              fmt::format("SELECT count(*)::BIGINT, sum(v)::BIGINT FROM read_parquet('{}')", url)),
          (std::vector<std::int64_t>{rows, 3LL * (rows - 1) * rows / 2}))
          << scheme << " " << rows;
      // It opens the file to bind the query and again to scan it.
      EXPECT_EQ(store->heads, 1) << scheme << " " << rows;
      EXPECT_EQ(store->tails, 2) << scheme << " " << rows;
      if (rows == 1000) {
        EXPECT_EQ(store->ranges, 0) << scheme;
      }
    }
  }
}

// A failed open reports what the store said: an object gone after the
// listing is not found, one the store refuses is a permission error.
TEST_F(DuckDbObjectStore, FailedOpensReportTheStoresError) {
  auto store = std::make_shared<CountingStore>(make_memory_store());
  registry_->register_store("gs", "refusing", store);
  ASSERT_OK(store->put("x.bin", "bytes", {}));
  struct Case {
    ErrorKind kind;
    std::string_view shown;
  };
  for (const auto& c : {Case{ErrorKind::NotFound, "not found at 'x.bin'"},
                        Case{ErrorKind::PermissionDenied, "permission denied at 'x.bin'"},
                        Case{ErrorKind::Network, "network error at 'x.bin'"}}) {
    store->refuse_reads = Error{c.kind, "refused", "x.bin"};
    auto read = conn_->execute("SELECT * FROM read_blob('gs://refusing/x.bin')");
    ASSERT_FALSE(read) << c.shown;
    EXPECT_NE(read.error().display().find(c.shown), std::string::npos) << read.error().display();
  }
}

}  // namespace
}  // namespace tavro::objstore

#pragma once

// A session, a local result root and a result store whose write path builds
// ANN segments, on a catalog of the test's backend, with the store's
// statement road installed: the ground the index tests stand on. Derived
// fixtures add their tables after `SetUp` and release their own
// connections before `TearDown`.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/testing/repo_test_support.h"
#include "db/index/segment_build.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/store_test_env.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index::testing {

// A vector as the engine's array literal.
inline std::string vector_literal(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i)
    out += fmt::format("{}{:.6f}", i ? ", " : "", static_cast<double>(v[i]));
  return out + "]";
}

class IndexedStoreTest : public catalog::testing::RepoTest {
 protected:
  explicit IndexedStoreTest(const char* dir_name) : dir_{dir_name} {}

  void SetUp() override {
    RepoTest::SetUp();
    session_ = db::testing::open_session(dir_.path());
    ASSERT_TRUE(session_);
    db::testing::create_tenant_tables(*session_);
    root_dir_ = std::filesystem::canonical(session_->allowed_directories().at(0));
    std::filesystem::create_directories(root_dir_ / ".staging");
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    binding_ = db::TenantBinding::make();
    store::ResultStoreOptions o{storage::StorageUrl::parse("file://" + root_dir_.string()).value(),
                                catalog::TenantCatalog(c(), binding_),
                                session_->storage_registry(),
                                session_->engine().shared_from_this(),
                                catalog::LeaseTiming{},
                                keeper_,
                                {},
                                root_dir_ / ".staging"};
    o.index_build = build_ann_segment;
    o.cache_dir = dir_.path() / "cache";
    store_ = *store::ResultStore::open(std::move(o));
    session_->set_statement_road([store = store_](std::shared_ptr<db::TenantBinding> binding) {
      return std::make_shared<store::StoreStatementRoad>(store, std::move(binding));
    });
  }
  // Writes `data` as the embedding table `emb` of source "src": the first
  // half as the table's own segment, the rest through `conn` in INSERTs of
  // `per_insert` rows, each a version with a segment of its own.
  void write_segmented_embeddings(db::QueryConnection& conn, const Clustered& data,
                                  std::size_t per_insert) {
    const std::size_t first = data.size() / 2;
    std::vector<store::EmbeddingPair> rows;
    for (std::size_t i = 0; i < first; ++i)
      rows.emplace_back(row_name(i), std::vector<float>(data.row(i).begin(), data.row(i).end()));
    store::NewResultTable q;
    q.table_name = "emb";
    q.source_id = "src";
    q.key_column = "id";
    q.dimensions = data.dims;
    ASSERT_OK(store_->write_table(q, data.dims, rows, store::testing::finish_inputs()));
    for (std::size_t from = first; from < data.size(); from += per_insert) {
      std::string values;
      for (std::size_t i = from; i < std::min(from + per_insert, data.size()); ++i)
        values += fmt::format("{}('{}', 'src', {})", values.empty() ? "" : ", ", row_name(i),
                              vector_literal(data.row(i)));
      ASSERT_OK(conn.execute("INSERT INTO emb (_row_id, _source_id, vector) VALUES " + values));
    }
  }

  void TearDown() override {
    store_.reset();
    session_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }

  ::tavro::testing::TempDir dir_;
  std::shared_ptr<db::Session> session_;
  std::filesystem::path root_dir_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<db::TenantBinding> binding_;
  std::shared_ptr<store::ResultStore> store_;
};

}  // namespace tavro::index::testing

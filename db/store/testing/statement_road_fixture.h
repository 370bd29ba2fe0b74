#pragma once

// Test-only: a session, catalog (either backend) and result root on a
// local directory with the store's statement road installed, and the
// readers the statement tests check stored rows with.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/catalog/testing/repo_test_support.h"
#include "db/session/testing/session_test_support.h"
#include "db/storage/parquet.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/store_test_env.h"

namespace tavro::store::testing {

namespace fs = std::filesystem;

class StatementRoadTest : public catalog::testing::RepoTest {
 protected:
  void SetUp() override {
    catalog::testing::RepoTest::SetUp();
    session_ = db::testing::open_session(dir_.path());
    ASSERT_TRUE(session_);
    db::testing::create_tenant_tables(*session_);
    root_dir_ = fs::canonical(session_->allowed_directories().at(0));
    root_ = "file://" + root_dir_.string();
    registry_ = session_->storage_registry();
    // Parquet objects are encoded where the session's engine may write.
    fs::create_directories(root_dir_ / ".staging");
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), lease_);
    binding_ = db::TenantBinding::make();
    ResultStoreOptions o{storage::StorageUrl::parse(root_).value(),
                         catalog::TenantCatalog(c(), binding_),
                         registry_,
                         session_->engine().shared_from_this(),
                         lease_,
                         keeper_,
                         {},
                         root_dir_ / ".staging"};
    o.fragment_merge = merge_policy_;
    o.table_fragment_rows = table_fragment_rows_;
    store_ = *ResultStore::open(std::move(o));
    session_->set_statement_road([store = store_](std::shared_ptr<db::TenantBinding> binding) {
      return std::make_shared<StoreStatementRoad>(store, std::move(binding));
    });
  }
  void TearDown() override {
    store_.reset();
    session_.reset();
    keeper_.reset();
    catalog::testing::RepoTest::TearDown();
  }

  std::unique_ptr<db::QueryConnection> client(std::optional<TenantId> tenant) {
    auto conn = session_->connect_client(tenant);
    EXPECT_TRUE(conn) << conn.error().display();
    return conn ? std::move(*conn) : nullptr;
  }

  // "" on success, else the error's text.
  static std::string run(db::QueryConnection& conn, const std::string& sql) {
    auto st = conn.execute(sql);
    return st ? std::string() : st.error().display();
  }

  // The rows a client's query answers, rendered as `contents` renders a
  // table; "ERROR: <text>" when it fails.
  static std::string sql_rows(db::QueryConnection& conn, const std::string& sql) {
    auto stream = conn.query_arrow(sql);
    if (!stream) return "ERROR: " + stream.error().display();
    ArrowArrayStream s = stream->release();
    auto got = arrow::import_stream(&s);
    if (!got) return "ERROR: " + got.error().display();
    return render(got->batches);
  }

  static std::string render(const std::vector<arrow::RecordBatch>& batches) {
    std::vector<std::string> lines;
    for (const auto& b : batches) {
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        std::string line;
        for (std::size_t k = 0; k < b.num_columns(); ++k)
          line +=
              (k ? "|" : "") + (b.column(k).is_null(i) ? "NULL" : b.column(k).value_to_string(i));
        lines.push_back(line);
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
    return out;
  }

  std::optional<catalog::ResultTableRow> row(const std::string& name) const {
    auto r = db::run_unscoped([&] {
      return catalog::ResultRepo(catalog::TenantCatalog(c(), binding_)).find_table(name);
    });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }

  // The fragments the table's current version lists (none before its first
  // version).
  std::vector<FragmentRef> current_fragments(const std::string& name) {
    auto r = row(name);
    if (!r || !r->current_version) return {};
    auto ready = store_->resolve_ready_version(*r, *r->current_version);
    EXPECT_TRUE(ready) << ready.error().display();
    return ready ? ready->manifest->fragments : std::vector<FragmentRef>{};
  }

  // The rows of a result table's object, each row's values joined by "|",
  // sorted and joined by ",".
  std::string contents(const std::string& name) {
    auto r = row(name);
    if (!r) return "<no table>";
    auto h = storage::ObjectStoreHandle::resolve(
        *registry_, storage::StorageUrl::parse(r->parquet_path).value());
    if (!h) return "<no store>";
    auto batches = storage::read_parquet_table(store_->parquet(), *h);
    if (!batches) return "<unreadable: " + batches.error().display() + ">";
    return render(*batches);
  }

  // The rows one version of a table lists, read from its fragments (the
  // table's own object before its first version).
  std::string version_rows(const std::string& name, std::optional<std::int64_t> version) {
    auto r = row(name);
    if (!r) return "<no table>";
    if (!version) return contents(name);
    auto ready = store_->resolve_ready_version(*r, *version);
    if (!ready) return "<unresolved: " + ready.error().display() + ">";
    std::vector<arrow::RecordBatch> all;
    for (const auto& f : ready->manifest->fragments) {
      auto h = storage::ObjectStoreHandle::resolve(*registry_,
                                                   storage::StorageUrl::parse(f.url).value());
      if (!h) return "<no store>";
      auto batches = storage::read_parquet_table(store_->parquet(), *h);
      if (!batches) return "<unreadable: " + batches.error().display() + ">";
      for (auto& b : *batches) all.push_back(std::move(b));
    }
    return render(all);
  }

  bool object_exists(const std::string& url) const {
    return fs::exists(url.substr(std::string("file://").size()));
  }

  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_dir_))
      if (e.is_regular_file() && !e.path().string().starts_with((root_dir_ / ".staging").string()))
        out.insert(fs::relative(e.path(), root_dir_).string());
    return out;
  }

  // One write of a table and the rows it must leave stored: the current
  // version's objects hold exactly those, and the catalog counts them.
  struct WriteStep {
    const char* sql;
    std::int64_t changed;
    std::string stored;
  };
  // Runs the steps in order on `conn`; with `reads_all`, the writer also
  // reads back every stored row.
  void run_write_steps(db::QueryConnection& conn, const std::string& table,
                       const std::vector<WriteStep>& steps, bool reads_all) {
    for (const auto& step : steps) {
      auto changed = conn.engine_connection().run_update(step.sql);
      ASSERT_TRUE(changed) << step.sql << ": " << changed.error().display();
      EXPECT_EQ(*changed, step.changed) << step.sql;
      if (reads_all) {
        EXPECT_EQ(sql_rows(conn, "SELECT * FROM tavro." + table), step.stored) << step.sql;
      }
      const auto r = row(table);
      ASSERT_TRUE(r && r->current_version) << step.sql;
      EXPECT_EQ(version_rows(table, r->current_version), step.stored) << step.sql;
      const auto lines =
          step.stored.empty() ? 0 : std::count(step.stored.begin(), step.stored.end(), ',') + 1;
      EXPECT_EQ(r->row_count, lines) << step.sql;
    }
  }

  // Runs one change on `conn`: it changes `changed` rows, or (-1) it is
  // refused with a text that holds `error`.
  static void expect_change(db::QueryConnection& conn, const std::string& sql, std::int64_t changed,
                            const std::string& error) {
    auto got = conn.engine_connection().run_update(sql);
    if (changed < 0) {
      ASSERT_FALSE(got) << sql;
      EXPECT_NE(got.error().display().find(error), std::string::npos)
          << sql << "\n  expected: " << error << "\n  got: " << got.error().display();
    } else {
      ASSERT_TRUE(got) << sql << ": " << got.error().display();
      EXPECT_EQ(*got, changed) << sql;
    }
  }

  // An embedding table of tenant A, as its sink writes one: `rows` rows
  // "r0", "r1", ... of two dimensions, source "s".
  void write_embedding_table(const std::string& name, std::size_t rows) {
    db::TenantScope scope(db::testing::kA);
    NewResultTable q;
    q.table_name = name;
    q.source_id = "s";
    q.model = "m";
    auto written = store_->write_table(q, 2, embedding_rows(rows, 2), finish_inputs());
    ASSERT_TRUE(written) << written.error().display();
  }

  // Set by a derived fixture's constructor, before SetUp opens the store.
  catalog::LeaseTiming lease_{};
  FragmentMergePolicy merge_policy_{};
  std::uint64_t table_fragment_rows_ = 122880;

  ::tavro::testing::TempDir dir_;
  std::shared_ptr<db::Session> session_;
  fs::path root_dir_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<db::TenantBinding> binding_;
  std::shared_ptr<ResultStore> store_;
};

}  // namespace tavro::store::testing

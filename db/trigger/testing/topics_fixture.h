#pragma once

// Test support for topics: a session over a fresh catalog of either backend
// with its mutable tables, a broker, a publisher and a tail registry, and
// small batches of the topic (name Utf8, price Int64, x Int64).

#include <gtest/gtest.h>

#include <chrono>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/mutable/mutable_source.h"
#include "db/mutable/mutable_table.h"
#include "db/session/testing/session_test_support.h"
#include "db/trigger/topics.h"
#include "db/trigger/trigger.h"
#include "tests/support/assert_ok.h"

namespace tavro::trigger::testing {

using catalog::testing::Backend;
using catalog::testing::CatalogPlace;
using db::testing::kA;
using db::testing::kB;

inline arrow::SchemaPtr topic_schema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("price", arrow::int64()),
                     arrow::field("x", arrow::int64())});
  return schema;
}

inline arrow::RecordBatch batch_of(const std::vector<std::optional<std::string>>& names,
                                   const std::vector<std::optional<std::int64_t>>& prices,
                                   arrow::SchemaPtr schema = topic_schema()) {
  auto n = arrow::make_string_array(arrow::utf8(), names);
  auto p = arrow::make_array<std::int64_t>(arrow::int64(), prices);
  auto x = arrow::make_array<std::int64_t>(arrow::int64(), prices);
  auto b = arrow::RecordBatch::make(schema, {*n, *p, *x}, static_cast<std::int64_t>(names.size()));
  EXPECT_OK(b);
  return *b;
}

// One row whose name is the text of `i`.
inline arrow::RecordBatch row(std::int64_t i) {
  return batch_of({std::to_string(i)}, {i});
}

// "name:price" of each row, joined by ",".
inline std::string rows_text(const arrow::RecordBatch& b) {
  std::string out;
  for (std::int64_t r = 0; r < b.num_rows(); ++r) {
    const auto& n = b.column(0);
    const auto& p = b.column(1);
    out += fmt::format("{}{}:{}", r ? "," : "", n.is_null(r) ? "-" : std::string(n.bytes(r)),
                       p.is_null(r) ? std::string("-") : std::to_string(p.value<std::int64_t>(r)));
  }
  return out;
}

inline Deadline after(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

class TopicsFixture {
 public:
  explicit TopicsFixture(Backend backend,
                         std::shared_ptr<BrokerDriver> broker = make_in_memory_broker())
      : place_(backend) {
    catalog_ = place_.open_migrated();
    session_ = db::testing::open_session(dir_.path());
    auto store = store::MutableTableStore::open(*session_, catalog_);
    EXPECT_OK(store);
    store_ = *store;
    source_ = store::MutableTableSource::make(catalog_, store_->dialect(), 8);
    broker_ = std::move(broker);
    publisher_ = std::make_shared<TopicPublisher>(broker_, source_);
    tails_ = std::make_shared<TailRegistry>(broker_, source_);
  }
  ~TopicsFixture() { catalog_.close(); }

  Topic create(std::string_view name, std::optional<TenantId> tenant = std::nullopt,
               arrow::SchemaPtr schema = topic_schema()) {
    auto t = create_topic(*publisher_, session_.get(), name, std::move(schema), tenant);
    EXPECT_OK(t);
    return *t;
  }
  std::int64_t publish(const Topic& topic, arrow::RecordBatch batch,
                       std::optional<TenantId> tenant = std::nullopt) {
    auto r = publish_scoped(*publisher_, topic, std::move(batch), tenant);
    EXPECT_OK(r);
    return r ? r->offset : -1;
  }
  // A statement on the catalog, outside the publisher (tests that arrange
  // stored state by hand).
  void sql(const std::string& text) {
    auto r = catalog_.transaction(false, catalog::CatalogIsolation::ReadCommitted,
                                  [&](catalog::CatalogConn& conn) { return conn.execute(text); });
    EXPECT_OK(r) << text;
  }

  CatalogPlace place_;
  ::tavro::testing::TempDir dir_;
  catalog::Catalog catalog_ = place_.open();
  std::shared_ptr<db::Session> session_;
  std::shared_ptr<store::MutableTableStore> store_;
  std::shared_ptr<const store::MutableTableSource> source_;
  std::shared_ptr<BrokerDriver> broker_;
  std::shared_ptr<TopicPublisher> publisher_;
  std::shared_ptr<TailRegistry> tails_;
};

// The offsets a stream yields within the time, up to `count` of them.
template <typename S>
std::vector<std::int64_t> take_offsets(
    S& stream, std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  std::vector<std::int64_t> out;
  auto deadline = after(within);
  while (out.size() < count) {
    auto item = stream.next({}, deadline);
    if (!item) break;
    if (!*item) {
      ADD_FAILURE() << item->error().display();
      break;
    }
    out.push_back((*item)->event.offset);
  }
  return out;
}

inline std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

}  // namespace tavro::trigger::testing

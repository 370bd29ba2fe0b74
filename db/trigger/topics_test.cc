#include <gtest/gtest.h>

#include <thread>

#include "db/catalog/repo/topic_rows.h"
#include "db/trigger/tail_channel.h"
#include "db/trigger/testing/topics_fixture.h"

namespace tavro::trigger {
namespace {

using namespace ::tavro::trigger::testing;

class TopicsTest : public ::testing::TestWithParam<Backend> {
 protected:
  TopicsFixture f{GetParam()};

  std::optional<std::int64_t> next_offset(const Topic& t) {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(topic_id_text(t.topic_id)));
    auto text = catalog::testing::scalar_text(
        f.catalog_, "SELECT CAST(next_offset AS TEXT) FROM topics WHERE topic_id = $1", a);
    if (!text) return std::nullopt;
    return std::stoll(*text);
  }
  // "offset/row_idx:name" of every stored backing row, in key order.
  std::string backing_rows(const Topic& t) {
    auto r = f.catalog_.transaction(
        true, catalog::CatalogIsolation::ReadCommitted,
        [&](catalog::CatalogConn& conn) -> catalog::BResult<std::string> {
          auto set = conn.query(
              fmt::format("SELECT \"_offset\", \"_row_idx\", name FROM \"{}\" ORDER BY 1, 2",
                          backing_table_name(t.topic_id)));
          if (!set) return std::unexpected(set.error());
          std::string out;
          for (std::size_t i = 0; i < set->rows.size(); ++i) {
            catalog::CatalogRow row(*set, i);
            out += fmt::format("{}{}/{}:{}", i ? "," : "", *row.get_i64("_offset"),
                               *row.get_i64("_row_idx"), row.get_opt_string("name")->value_or("-"));
          }
          return out;
        });
    EXPECT_OK(r);
    return r.value_or("");
  }
};

INSTANTIATE_TEST_SUITE_P(Both, TopicsTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(TopicsTest, PublishAssignsConsecutiveOffsetsAndStoresEveryRow) {
  auto t = f.create("prices");
  EXPECT_FALSE(next_offset(t));
  EXPECT_EQ(f.publish(t, batch_of({"a", "b", "c"}, {1, 2, 3})), 0);
  EXPECT_EQ(next_offset(t), 1);
  EXPECT_EQ(f.publish(t, row(7)), 1);
  EXPECT_EQ(backing_rows(t), "0/0:a,0/1:b,0/2:c,1/0:7");

  // Without next_offset the offset follows the largest stored one.
  f.sql(fmt::format("UPDATE topics SET next_offset = NULL WHERE topic_id = '{}'",
                    topic_id_text(t.topic_id)));
  f.sql(
      fmt::format("INSERT INTO \"{}\" (\"_offset\", \"_row_idx\", \"_produced_at\", name) "
                  "VALUES (7, 0, 0, 'hand')",
                  backing_table_name(t.topic_id)));
  EXPECT_EQ(f.publish(t, row(8)), 8);

  // The decoded backing rows give the published batches back.
  auto events = replay_topic_list(f.source_, t, std::nullopt, 0, nullptr);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ(rows_text((*events)[0].event.batch), "a:1,b:2,c:3");
  EXPECT_EQ((*events)[3].event.offset, 8);
}

TEST_P(TopicsTest, RefusedPublishesWriteNothingAndUseNoOffset) {
  auto global = f.create("global");
  auto pinned = f.create("pinned", kA);
  auto wrong_type =
      arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("price", arrow::int32()),
                     arrow::field("x", arrow::int64())});
  auto p = arrow::make_array<std::int32_t>(arrow::int32(), {1});
  auto n = arrow::make_string_array(arrow::utf8(), {"a"});
  auto x = arrow::make_array<std::int64_t>(arrow::int64(), {1});
  auto mistyped = *arrow::RecordBatch::make(wrong_type, {*n, *p, *x}, 1);
  std::vector<std::optional<std::string>> many(kMaxPublishRows + 1, "r");
  std::vector<std::optional<std::int64_t>> many_prices(kMaxPublishRows + 1, 1);
  struct Case {
    const Topic* topic;
    arrow::RecordBatch batch;
    std::optional<TenantId> tenant;
    std::string error;
  };
  const std::string pinned_tenant = "Some(TenantId(" + kA.to_string() + "))";
  std::vector<Case> cases = {
      {&global, batch_of({}, {}), std::nullopt,
       "batch schema does not match topic schema: publish_scoped rejects an empty batch"},
      {&global, mistyped, std::nullopt,
       "batch schema does not match topic schema: topic 'global' expected 3 columns, got 3"},
      {&pinned, row(1), kB,
       "publish tenant mismatch on topic 'pinned': topic is pinned to " + pinned_tenant +
           ", publish was scoped to Some(TenantId(" + kB.to_string() + "))"},
      {&pinned, row(1), std::nullopt,
       "publish tenant mismatch on topic 'pinned': topic is pinned to " + pinned_tenant +
           ", publish was scoped to None"},
      {&global, batch_of(many, many_prices), std::nullopt,
       fmt::format("batch schema does not match topic schema: topic 'global' takes at most {} "
                   "rows per batch, got {}",
                   kMaxPublishRows, kMaxPublishRows + 1)},
  };
  for (auto& c : cases) {
    auto r = publish_scoped(*f.publisher_, *c.topic, c.batch, c.tenant);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(backing_rows(global), "");
  EXPECT_EQ(backing_rows(pinned), "");
  // A global topic takes publishes with and without a tenant.
  EXPECT_EQ(f.publish(global, row(1), kA), 0);
  EXPECT_EQ(f.publish(global, row(2)), 1);
  EXPECT_EQ(f.publish(pinned, row(3), kA), 0);

  // A topic whose row went after the lookup.
  f.sql(fmt::format("UPDATE topics SET name = 'gone' WHERE topic_id = '{}'",
                    topic_id_text(global.topic_id)));
  f.sql(fmt::format("DELETE FROM topics WHERE topic_id = '{}'", topic_id_text(global.topic_id)));
  auto gone = publish_scoped(*f.publisher_, global, row(9), std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "topic not found: " + topic_id_text(global.topic_id));
}

TEST_P(TopicsTest, ConcurrentPublishersGetEveryOffsetOnce) {
  auto t = f.create("busy");
  // A second publisher on the same catalog: offsets stay unique across
  // publishers (two sessions, or two instances on one database).
  auto other = std::make_shared<TopicPublisher>(f.broker_, f.source_);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::int64_t> got;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      auto& p = w % 2 ? *other : *f.publisher_;
      for (int i = 0; i < 10; ++i) {
        auto r = publish_scoped(p, t, row(i), std::nullopt);
        if (!r) {
          ADD_FAILURE() << r.error().display();
          continue;
        }
        std::lock_guard lock(mu);
        got.push_back(r->offset);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, range(0, 40));
}

TEST_P(TopicsTest, TopicsAreCreatedPerTenantAndDeletedOnlyByTheirOwner) {
  auto global = f.create("news");
  auto own = f.create("news", kA);
  // A's own topic comes before the global one of the same name.
  auto found = find_topic(f.catalog_, "news", kA);
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->topic_id, own.topic_id);
  found = find_topic(f.catalog_, "news", kB);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->topic_id, global.topic_id);
  // The same name twice for one owner is refused.
  auto again = create_topic(*f.publisher_, f.session_.get(), "news", topic_schema(), kA);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "topic schema conflict on news: a topic of this name exists");
  // B cannot delete the global topic it sees; its row and table stay.
  auto refused = delete_topic(*f.publisher_, f.session_.get(), "news", kB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "topic not found: news");
  EXPECT_EQ(f.publish(global, row(1)), 0);
  EXPECT_OK(delete_topic(*f.publisher_, f.session_.get(), "news", kA));
  found = find_topic(f.catalog_, "news", kA);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->topic_id, global.topic_id);
  EXPECT_FALSE(f.session_->mutable_tables()->contains(backing_table_name(own.topic_id)));
  EXPECT_TRUE(f.session_->mutable_tables()->contains(backing_table_name(global.topic_id)));
}

TEST_P(TopicsTest, LiveSubscriptionsStartAtTheirOffsetAndSeeEachOffsetOnce) {
  auto t = f.create("ticks");
  for (int i = 0; i < 10; ++i) f.publish(t, row(i));
  struct Case {
    std::optional<std::int64_t> from;
    std::vector<std::int64_t> stored;  // expected before the new publishes
  };
  const Case cases[] = {{std::nullopt, {}}, {3, range(3, 10)}, {0, range(0, 10)}, {20, {}}};
  std::vector<std::unique_ptr<SubscriptionStream>> streams;
  for (const auto& c : cases) {
    auto s = subscribe_topic(*f.tails_, t, std::nullopt, c.from, nullptr);
    ASSERT_OK(s);
    EXPECT_EQ(take_offsets(**s, c.stored.size()), c.stored);
    streams.push_back(std::move(*s));
  }
  // Every subscription of one key shares one tail.
  EXPECT_EQ(f.tails_->live_tails(), 1u);
  for (int i = 10; i < 21; ++i) f.publish(t, row(i));
  EXPECT_EQ(take_offsets(*streams[0], 11), range(10, 21));
  EXPECT_EQ(take_offsets(*streams[1], 11), range(10, 21));
  EXPECT_EQ(take_offsets(*streams[3], 1), std::vector<std::int64_t>{20});
  // Nothing is repeated afterwards.
  EXPECT_TRUE(take_offsets(*streams[1], 1, std::chrono::milliseconds(200)).empty());
  streams.clear();
  // The last subscription gone, the tail goes with it.
  EXPECT_EQ(f.tails_->live_tails(), 0u);
}

// The tail's own channel carries each offset once. A subscription drops
// what it has already delivered, so only here does a cursor that does not
// move show: each event would be sent again by the next catch-up.
TEST_P(TopicsTest, ATailSendsEachOffsetOnce) {
  auto t = f.create("once");
  auto tail = ensure_tail(*f.tails_, t, std::nullopt);
  ASSERT_OK(tail);
  auto& rx = tail->second.impl().rx;
  using Status = Broadcast<BrokerEvent>::Status;
  std::vector<std::int64_t> sent;
  auto take = [&](std::chrono::milliseconds within) {
    auto r = rx.recv({}, after(within));
    if (r.status == Status::Item) sent.push_back(r.item->event.offset);
    return r.status;
  };
  for (int i = 0; i < 6; ++i) {
    f.publish(t, row(i));
    // Each live event arrives before the next is published; the gap
    // between them is what a stalled cursor replays.
    while (sent.empty() || sent.back() < i)
      if (take(std::chrono::seconds(10)) != Status::Item) break;
  }
  while (take(std::chrono::milliseconds(300)) == Status::Item) {
  }
  EXPECT_EQ(sent, range(0, 6));
}

TEST_P(TopicsTest, SubscribersNeverSeeAnotherTenantsEvents) {
  auto t = f.create("shared");
  auto a = subscribe_topic(*f.tails_, t, kA, std::nullopt, nullptr);
  auto b = subscribe_topic(*f.tails_, t, kB, std::nullopt, nullptr);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(f.tails_->live_tails(), 2u);
  f.publish(t, batch_of({"a-only"}, {1}), kA);
  f.publish(t, batch_of({"everyone"}, {2}), std::nullopt);
  f.publish(t, batch_of({"b-only"}, {3}), kB);
  auto names = [](SubscriptionStream& s, std::size_t n) {
    std::vector<std::string> out;
    auto deadline = after(std::chrono::seconds(10));
    while (out.size() < n) {
      auto item = s.next({}, deadline);
      if (!item || !*item) break;
      out.push_back(rows_text((*item)->event.batch));
    }
    return out;
  };
  EXPECT_EQ(names(**a, 2), (std::vector<std::string>{"a-only:1", "everyone:2"}));
  EXPECT_EQ(names(**b, 2), (std::vector<std::string>{"everyone:2", "b-only:3"}));
  // Replays alike, from the stored rows' tenant stamps.
  for (auto [tenant, want] : {std::pair{std::optional<TenantId>(kA), "a-only:1,everyone:2"},
                              std::pair{std::optional<TenantId>(kB), "everyone:2,b-only:3"},
                              std::pair{std::optional<TenantId>(), "everyone:2"}}) {
    auto events = replay_topic_list(f.source_, t, tenant, 0, nullptr);
    ASSERT_OK(events);
    std::string got;
    for (const auto& e : *events) got += (got.empty() ? "" : ",") + rows_text(e.event.batch);
    EXPECT_EQ(got, want);
  }
}

TEST_P(TopicsTest, ASlowSubscriberCatchesUpFromTheBackingTable) {
  auto t = f.create("burst");
  auto slow = subscribe_topic(*f.tails_, t, std::nullopt, std::nullopt, nullptr);
  auto quick = subscribe_topic(*f.tails_, t, std::nullopt, std::nullopt, nullptr);
  ASSERT_OK(slow);
  ASSERT_OK(quick);
  std::vector<std::int64_t> quick_got;
  std::jthread reader([&] { quick_got = take_offsets(**quick, 300, std::chrono::seconds(60)); });
  // More than the tail's channel holds, while `slow` does not read.
  for (int i = 0; i < 300; ++i) f.publish(t, row(i));
  reader.join();
  EXPECT_EQ(quick_got, range(0, 300));
  EXPECT_EQ(take_offsets(**slow, 300, std::chrono::seconds(60)), range(0, 300));
  EXPECT_TRUE(take_offsets(**slow, 1, std::chrono::milliseconds(200)).empty());
}

TEST_P(TopicsTest, PredicatesFilterLiveAndReplayedEvents) {
  auto t = f.create("filtered");
  auto predicate = compile_predicate(f.session_->engine(), *topic_schema(), "price > 10");
  ASSERT_OK(predicate);
  f.publish(t, batch_of({"a", "b", "c", "d", "e"}, {5, 11, 3, 20, std::nullopt}));
  f.publish(t, batch_of({"none"}, {1}));
  auto live = subscribe_topic(*f.tails_, t, std::nullopt, 0, *predicate);
  ASSERT_OK(live);
  f.publish(t, batch_of({"late", "low"}, {99, 0}));
  auto item = (*live)->next({}, after(std::chrono::seconds(10)));
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->event.offset, 0);
  EXPECT_EQ(rows_text((*item)->event.batch), "b:11,d:20");
  // Offset 1 has no passing row and is left out.
  item = (*live)->next({}, after(std::chrono::seconds(10)));
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->event.offset, 2);
  EXPECT_EQ(rows_text((*item)->event.batch), "late:99");
  auto replay = replay_topic_list(f.source_, t, std::nullopt, 0, *predicate);
  ASSERT_OK(replay);
  ASSERT_EQ(replay->size(), 2u);
  // A replay-only request without a start offset reads nothing.
  auto none = replay_topic_list(f.source_, t, std::nullopt, std::nullopt, *predicate);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // A predicate that fails on a live event ends the subscription after one
  // error item.
  auto bare = compile_predicate(f.session_->engine(), *topic_schema(), "price");
  ASSERT_OK(bare);
  auto failing = subscribe_topic(*f.tails_, t, std::nullopt, std::nullopt, *bare);
  ASSERT_OK(failing);
  f.publish(t, row(5));
  item = (*failing)->next({}, after(std::chrono::seconds(10)));
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().display(),
            "predicate evaluation failure: predicate did not produce Boolean array");
  EXPECT_FALSE((*failing)->next({}, after(std::chrono::milliseconds(100))));
}

TEST_P(TopicsTest, ReplayPagesNeverSplitAPublishedBatch) {
  auto t = f.create("runs");
  // 3-row batches: page ends (500 rows) fall inside batches.
  for (int i = 0; i < 400; ++i) f.publish(t, batch_of({"a", "b", "c"}, {i, i, i}));
  auto events = replay_topic_list(f.source_, t, std::nullopt, 0, nullptr);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 400u);
  for (std::size_t i = 0; i < events->size(); ++i) {
    ASSERT_EQ((*events)[i].event.offset, static_cast<std::int64_t>(i));
    ASSERT_EQ(rows_text((*events)[i].event.batch), fmt::format("a:{},b:{},c:{}", i, i, i));
  }
  // One page read by hand: 500 rows end inside offset 166 (rows 498..500),
  // so the page stops before it and then carries it whole.
  auto definition =
      store::resolve_mutable_table(f.catalog_, backing_table_name(t.topic_id), std::nullopt);
  ASSERT_OK(definition);
  auto page =
      store::scan_mutable_for_replay("_offset", -1, 500, *f.source_, **definition, std::nullopt);
  ASSERT_OK(page);
  EXPECT_FALSE(page->caught_up);
  EXPECT_EQ(page->next_cursor, 166);
  ASSERT_EQ(page->batches.size(), 2u);
  EXPECT_EQ(page->batches[0].num_rows(), 498);
  EXPECT_EQ(page->batches[1].num_rows(), 3);
  // A cursor at the head: empty and caught up, cursor unchanged.
  page =
      store::scan_mutable_for_replay("_offset", 399, 500, *f.source_, **definition, std::nullopt);
  ASSERT_OK(page);
  EXPECT_TRUE(page->caught_up && page->batches.empty());
  EXPECT_EQ(page->next_cursor, 399);
}

TEST_P(TopicsTest, DroppingASharedTableFromATenantIsNotFoundAndKeepsItForEveryone) {
  store::MutableTableDefinition d;
  d.id = "shared_notes";
  d.schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
  d.primary_key = {"id"};
  ASSERT_OK(f.store_->create_table(*f.session_, d));
  auto st = f.store_->drop_table(*f.session_, "shared_notes", kA);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "Mutable table error: mutable table not found: shared_notes")
      << st.error().display();
  for (auto tenant : {std::optional<TenantId>(kA), std::optional<TenantId>(kB)}) {
    auto conn = f.session_->connect(tenant);
    ASSERT_OK(conn);
    EXPECT_EQ(db::testing::rows(**conn, "SELECT count(*) FROM mutable.public.shared_notes"), "0");
  }
  // Its owner (no tenant) drops it for good.
  ASSERT_OK(f.store_->drop_table(*f.session_, "shared_notes", std::nullopt));
  EXPECT_FALSE(f.session_->mutable_tables()->contains("shared_notes"));
  auto conn = f.session_->connect(kB);
  EXPECT_TRUE(db::testing::rows(**conn, "SELECT count(*) FROM mutable.public.shared_notes")
                  .starts_with("ERROR"));
}

}  // namespace
}  // namespace tavro::trigger

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "db/trigger/testing/topics_fixture.h"
#include "platform/telemetry/log.h"

namespace tavro::trigger {
namespace {

using namespace ::tavro::trigger::testing;
using namespace std::chrono_literals;

// One server instance: its own session, mutable tables, Postgres broker,
// publisher and tails, over a database shared with the other instances.
struct Instance {
  Instance(const CatalogPlace& place, std::chrono::milliseconds idle) : catalog(place.open()) {
    session = db::testing::open_session(dir.path());
    auto store = store::MutableTableStore::open(*session, catalog);
    EXPECT_OK(store);
    source = store::MutableTableSource::make(catalog, (*store)->dialect(), 8);
    PostgresBrokerOptions options;
    options.conninfo = place.url();
    options.idle_interval = idle;
    options.retry_delay = 100ms;
    auto opened = open_postgres_broker(options);
    EXPECT_OK(opened);
    broker = *opened;
    publisher = std::make_shared<TopicPublisher>(broker, source);
    tails = std::make_shared<TailRegistry>(broker, source);
  }
  ~Instance() {
    tails.reset();
    publisher.reset();
    broker.reset();
    catalog.close();
  }
  ::tavro::testing::TempDir dir;
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> session;
  std::shared_ptr<const store::MutableTableSource> source;
  std::shared_ptr<BrokerDriver> broker;
  std::shared_ptr<TopicPublisher> publisher;
  std::shared_ptr<TailRegistry> tails;
};

class PostgresBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { place_.open_migrated().close(); }

  // The backend pids of this database's connections with that name.
  std::vector<int> backends(std::string_view application) {
    auto admin = place_.open(1);
    auto rows = admin.query_on_pool(
        fmt::format("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                    "application_name = '{}'",
                    application),
        {});
    std::vector<int> out;
    if (rows) {
      for (std::size_t i = 0; i < rows->rows.size(); ++i)
        out.push_back(static_cast<int>(*catalog::CatalogRow(*rows, i).get_i32("pid")));
    }
    admin.close();
    return out;
  }
  void terminate(std::string_view application) {
    auto admin = place_.open(1);
    auto r = admin.query_on_pool(
        fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                    "current_database() AND application_name = '{}'",
                    application),
        {});
    EXPECT_OK(r);
    admin.close();
  }

  CatalogPlace place_{Backend::Postgres};
};

TEST_F(PostgresBrokerTest, TwoInstancesSeeEachOthersPublications) {
  Instance one(place_, 5s);
  Instance two(place_, 5s);
  EXPECT_EQ(broker_kind_label(one.broker->kind()), "postgres");
  auto topic =
      create_topic(*one.publisher, one.session.get(), "orders", topic_schema(), std::nullopt);
  ASSERT_OK(topic);
  auto seen = find_topic(two.catalog, "orders", std::nullopt);
  ASSERT_TRUE(seen && *seen);
  auto remote = subscribe_topic(*two.tails, **seen, std::nullopt, std::nullopt, nullptr);
  auto local = subscribe_topic(*one.tails, *topic, std::nullopt, std::nullopt, nullptr);
  ASSERT_OK(remote);
  ASSERT_OK(local);
  for (int i = 0; i < 3; ++i)
    ASSERT_OK(publish_scoped(*one.publisher, *topic, row(i), std::nullopt));
  ASSERT_OK(publish_scoped(*two.publisher, **seen, row(3), std::nullopt));
  // Well within the idle tick: the notifications carried them.
  EXPECT_EQ(take_offsets(**remote, 4, 3s), range(0, 4));
  EXPECT_EQ(take_offsets(**local, 4, 3s), range(0, 4));
  // The broker's own listing shows the offset hint it received.
  auto listed = two.broker->list_subscriptions(topic->topic_id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].last_offset.has_value());
}

TEST_F(PostgresBrokerTest, MissedWakeUpsAreReadFromTheBackingTable) {
  Instance one(place_, 300ms);
  auto topic =
      create_topic(*one.publisher, one.session.get(), "quiet", topic_schema(), std::nullopt);
  ASSERT_OK(topic);
  auto sub = subscribe_topic(*one.tails, *topic, std::nullopt, std::nullopt, nullptr);
  ASSERT_OK(sub);
  // A publisher whose broker never heard of the topic: its fan-out fails
  // (a warning), no notification is sent, and the rows are stored.
  std::ostringstream logs;
  log::set_output(&logs);
  TopicPublisher deaf(make_in_memory_broker(), one.source);
  for (int i = 0; i < 5; ++i) ASSERT_OK(publish_scoped(deaf, *topic, row(i), std::nullopt));
  log::set_output(nullptr);
  EXPECT_NE(logs.str().find("broker fan-out failed; backing table is authoritative"),
            std::string::npos);
  // The idle tick wakes the tail, which reads them back.
  EXPECT_EQ(take_offsets(**sub, 5, 5s), range(0, 5));
}

TEST_F(PostgresBrokerTest, AKilledConnectionLosesNoEvent) {
  Instance one(place_, 30s);  // no idle tick helps within the test
  auto topic =
      create_topic(*one.publisher, one.session.get(), "kills", topic_schema(), std::nullopt);
  ASSERT_OK(topic);
  auto sub = subscribe_topic(*one.tails, *topic, std::nullopt, std::nullopt, nullptr);
  ASSERT_OK(sub);
  ASSERT_OK(publish_scoped(*one.publisher, *topic, row(0), std::nullopt));
  EXPECT_EQ(take_offsets(**sub, 1, 5s), range(0, 1));
  ASSERT_EQ(backends("tavro-trigger-listener").size(), 1u);
  // The listener's connection goes; publishes made meanwhile are not
  // notified to it, and the reconnection wakes every topic.
  terminate("tavro-trigger-listener");
  for (int i = 1; i < 4; ++i)
    ASSERT_OK(publish_scoped(*one.publisher, *topic, row(i), std::nullopt));
  EXPECT_EQ(take_offsets(**sub, 3, 10s), range(1, 4));
  // The notifier's connection goes too: it reconnects on the next send.
  terminate("tavro-trigger-notify");
  std::this_thread::sleep_for(100ms);
  for (int i = 4; i < 6; ++i)
    ASSERT_OK(publish_scoped(*one.publisher, *topic, row(i), std::nullopt));
  EXPECT_EQ(take_offsets(**sub, 2, 10s), range(4, 6));
}

TEST_F(PostgresBrokerTest, ReleaseDoesNotWaitForAHangingServer) {
  auto one = std::make_unique<Instance>(place_, 30s);
  auto topic =
      create_topic(*one->publisher, one->session.get(), "hang", topic_schema(), std::nullopt);
  ASSERT_OK(topic);
  auto pids = backends("tavro-trigger-listener");
  auto notify = backends("tavro-trigger-notify");
  pids.insert(pids.end(), notify.begin(), notify.end());
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The notifier is now inside a pg_notify that will not be answered.
  ASSERT_OK(one->broker->fan_out(topic->topic_id, row(0), Clock::now(), 0, std::nullopt));
  std::this_thread::sleep_for(200ms);
  auto broker = std::move(one->broker);
  one->publisher.reset();
  one->tails.reset();
  auto start = std::chrono::steady_clock::now();
  broker.reset();
  auto took = std::chrono::steady_clock::now() - start;
  for (int pid : pids) ::kill(pid, SIGCONT);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST_F(PostgresBrokerTest, OpeningRefusesAnUnreachableServer) {
  PostgresBrokerOptions options;
  options.conninfo = "postgresql://tavro@127.0.0.1:1/none";
  options.connect_timeout = 2s;
  auto r = open_postgres_broker(options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().display().starts_with("broker driver error: postgres broker: listener "
                                      "connect: "))
      << r.error().display();
}

}  // namespace
}  // namespace tavro::trigger

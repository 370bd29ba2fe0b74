// Topics: publishing against a plain INSERT of the same backing rows (the
// anchor), end-to-end latency from publish to a live subscriber on both
// brokers, a subscriber catching up 300 events, and the idle CPU cost of
// 1,000 subscribed topics. The Postgres cases need TAVRO_BENCH_PG_URL.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "bench/catalog_place.h"
#include "db/mutable/mutable_dialect.h"
#include "db/mutable/mutable_source.h"
#include "db/trigger/topics.h"
#include "db/trigger/trigger.h"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
using catalog::bench::must;

constexpr std::int64_t kRowsPerBatch = 100;

arrow::SchemaPtr schema() {
  static auto s =
      arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("price", arrow::int64())});
  return s;
}

arrow::RecordBatch batch(std::int64_t rows) {
  std::vector<std::optional<std::string>> names;
  std::vector<std::optional<std::int64_t>> prices;
  for (std::int64_t i = 0; i < rows; ++i) {
    names.push_back(fmt::format("item-{}", i));
    prices.push_back(i);
  }
  return *arrow::RecordBatch::make(schema(),
                                   {*arrow::make_string_array(arrow::utf8(), names),
                                    *arrow::make_array<std::int64_t>(arrow::int64(), prices)},
                                   rows);
}

struct Bed {
  std::unique_ptr<catalog::bench::Place> place;
  std::shared_ptr<store::MutableTableSource> source;
  std::shared_ptr<trigger::BrokerDriver> broker;
  std::shared_ptr<trigger::TopicPublisher> publisher;
  std::shared_ptr<trigger::TailRegistry> tails;

  Bed(bool postgres, bool postgres_broker, std::chrono::milliseconds idle = 5s) {
    place = catalog::bench::make_place(postgres, "tavro-topics-bench-");
    must(place->catalog->migrate().has_value(), "migrate");
    source = store::MutableTableSource::make(*place->catalog,
                                             store::mutable_dialect_for(*place->catalog), 8);
    if (postgres_broker) {
      trigger::PostgresBrokerOptions o;
      o.conninfo = place->pg_base.substr(0, place->pg_base.rfind('/') + 1) + place->pg_db;
      o.idle_interval = idle;
      auto b = trigger::open_postgres_broker(o);
      must(b.has_value(), b ? "" : b.error().display());
      broker = *b;
    } else {
      broker = trigger::make_in_memory_broker();
    }
    publisher = std::make_shared<trigger::TopicPublisher>(broker, source);
    tails = std::make_shared<trigger::TailRegistry>(broker, source);
  }
  ~Bed() {
    tails.reset();
    publisher.reset();
    broker.reset();
    source.reset();
    catalog::bench::drop_place(std::move(place));
  }
  trigger::Topic topic(std::string name) {
    auto t = trigger::create_topic(*publisher, nullptr, name, schema(), std::nullopt);
    must(t.has_value(), t ? "" : t.error().display());
    return *t;
  }
};

// The anchor: the same backing rows inserted in one transaction each.
void BM_PlainInsert(benchmark::State& state, bool postgres) {
  if (catalog::bench::skip_postgres(state, postgres)) return;
  Bed bed(postgres, false);
  auto t = bed.topic("anchor");
  const auto b = batch(kRowsPerBatch);
  const std::string table = trigger::backing_table_name(t.topic_id);
  std::int64_t offset = 0;
  for (auto _ : state) {
    auto rows = trigger::build_backing_batch(*schema(), b, offset++, 0);
    auto r = bed.source->catalog().transaction(
        false, catalog::CatalogIsolation::ReadCommitted, [&](catalog::CatalogConn& conn) {
          return store::insert_batch(conn, bed.source->dialect(), table, *rows);
        });
    must(r.has_value(), r ? "" : r.error().display());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRowsPerBatch), benchmark::Counter::kIsRate);
}

void BM_Publish(benchmark::State& state, bool postgres) {
  if (catalog::bench::skip_postgres(state, postgres)) return;
  Bed bed(postgres, false);
  auto t = bed.topic("publish");
  const auto b = batch(kRowsPerBatch);
  for (auto _ : state) {
    auto r = trigger::publish_scoped(*bed.publisher, t, b, std::nullopt);
    must(r.has_value(), r ? "" : r.error().display());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRowsPerBatch), benchmark::Counter::kIsRate);
}

// Publish to delivery on a live subscription, one event at a time.
void BM_Latency(benchmark::State& state, bool postgres_broker) {
  if (catalog::bench::skip_postgres(state, postgres_broker)) return;
  Bed bed(postgres_broker, postgres_broker);
  auto t = bed.topic("latency");
  auto sub = trigger::subscribe_topic(*bed.tails, t, std::nullopt, std::nullopt, nullptr);
  must(sub.has_value(), "subscribe");
  const auto b = batch(1);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = trigger::publish_scoped(*bed.publisher, t, b, std::nullopt);
    must(r.has_value(), "publish");
    auto item = (*sub)->next({}, std::chrono::steady_clock::now() + 10s);
    must(item && *item, "delivery");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A subscription opened at offset 0 over 300 stored events reads them all.
void BM_CatchUp300(benchmark::State& state, bool postgres) {
  if (catalog::bench::skip_postgres(state, postgres)) return;
  Bed bed(postgres, false);
  auto t = bed.topic("catchup");
  for (int i = 0; i < 300; ++i)
    must(trigger::publish_scoped(*bed.publisher, t, batch(1), std::nullopt).has_value(), "publish");
  for (auto _ : state) {
    auto sub = trigger::subscribe_topic(*bed.tails, t, std::nullopt, 0, nullptr);
    must(sub.has_value(), "subscribe");
    for (int i = 0; i < 300; ++i) {
      auto item = (*sub)->next({}, std::chrono::steady_clock::now() + 10s);
      must(item && *item, "catch-up");
    }
  }
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 1,000 topics with a live subscription each, nothing published: the CPU
// the process spends per second of wall time.
void BM_Idle1000Topics(benchmark::State& state, bool postgres_broker) {
  if (catalog::bench::skip_postgres(state, postgres_broker)) return;
  Bed bed(postgres_broker, postgres_broker, 5s);
  std::vector<std::unique_ptr<trigger::SubscriptionStream>> subs;
  for (int i = 0; i < 1000; ++i) {
    auto t = bed.topic(fmt::format("idle{}", i));
    auto s = trigger::subscribe_topic(*bed.tails, t, std::nullopt, std::nullopt, nullptr);
    must(s.has_value(), "subscribe");
    subs.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(1s);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(11s);  // covers two idle ticks
    cpu += cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_s_per_s"] = cpu / wall;
}

BENCHMARK_CAPTURE(BM_PlainInsert, sqlite, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Publish, sqlite, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainInsert, postgres, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Publish, postgres, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Latency, in_memory, false)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Latency, postgres, true)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CatchUp300, sqlite, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatchUp300, postgres, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Idle1000Topics, in_memory, false)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Idle1000Topics, postgres, true)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

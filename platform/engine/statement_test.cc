// Statements with bound parameters and stops, over a real in-memory engine.

#include <chrono>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/engine/statement_shape.h"
#include "tests/support/assert_ok.h"

namespace tavro::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Produces nothing until it has summed 4e10 products: minutes of work.
constexpr const char* kBlockingSql =
    "SELECT sum(a.x * b.x) FROM range(200000) a(x), range(200000) b(x)";

std::shared_ptr<Engine> open_engine() {
  EngineOptions options;
  options.threads = 2;
  auto engine = Engine::open(options);
  EXPECT_OK(engine);
  return *engine;
}

// A time parameter binds even where nothing else gives its column a type;
// one whose microseconds do not fit in 64 bits is refused, not bound as
// whatever the overflow made of it.
TEST(StatementTest, TimeParametersBindOrAreRefusedOutOfRange) {
  auto engine = open_engine();
  auto conn = engine->connect();
  ASSERT_TRUE(conn);
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 1000;
  struct Case {
    arrow::DataTypePtr type;
    std::int64_t value;
    bool ok;
  };
  const Case cases[] = {
      {arrow::timestamp(arrow::TimeUnit::Second), 1700000000, true},
      {arrow::timestamp(arrow::TimeUnit::Second), kHuge, false},
      {arrow::timestamp(arrow::TimeUnit::Second), -kHuge, false},
      {arrow::timestamp(arrow::TimeUnit::Millisecond),
       std::numeric_limits<std::int64_t>::max() / 10, false},
      {arrow::time64(arrow::TimeUnit::Nanosecond), 3600000000000, true},
  };
  for (const auto& c : cases) {
    arrow::PrimitiveBuilder<std::int64_t> builder(c.type);
    builder.append(c.value);
    auto column = builder.finish();
    ASSERT_OK(column);
    auto batch = arrow::RecordBatch::make(arrow::schema({arrow::field("p", c.type)}), {*column});
    ASSERT_OK(batch);
    auto stream = (*conn)->run_statement("SELECT $1 IS NOT NULL", &*batch, 0);
    EXPECT_EQ(stream.has_value(), c.ok) << c.type->to_string() << " " << c.value << ": "
                                        << (stream ? "" : stream.error().display());
  }
}

// A stop reaches a statement that has not produced its first row yet, and
// one requested before the statement even began is not lost (the engine
// clears a connection's interrupt when a statement starts). Either way the
// run ends within about a second, and the connection runs the next
// statement normally.
TEST(StatementTest, StopInterruptsAStatementBeforeItsFirstRow) {
  auto engine = open_engine();
  auto conn = *engine->connect();
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;  // negative: stopped before the run
  };
  for (const Case c : {Case{"stopped while computing", std::chrono::milliseconds(1500)},
                       Case{"stopped before it began", std::chrono::milliseconds(-1)}}) {
    std::stop_source stop;
    if (c.stop_after.count() < 0) stop.request_stop();
    Clock::time_point stopped_at = Clock::now();
    std::jthread stopper([&] {
      if (c.stop_after.count() < 0) return;
      std::this_thread::sleep_for(c.stop_after);
      stopped_at = Clock::now();
      stop.request_stop();
    });
    RunOptions options;
    options.stop = stop.get_token();
    auto run = conn->run_statement(kBlockingSql, nullptr, 0, options);
    auto ended_at = Clock::now();
    stopper.join();
    ASSERT_FALSE(run) << c.name << ": the statement ran to its end";
    EXPECT_EQ(run.error().kind(), TavroError::Kind::QueryEngine)
        << c.name << ": " << run.error().display();
    EXPECT_NE(run.error().display().find("Interrupted"), std::string::npos)
        << run.error().display();
    EXPECT_LT(ended_at - stopped_at, std::chrono::milliseconds(1000)) << c.name;

    auto next = conn->run_statement("SELECT 43 AS answer");
    ASSERT_OK(next) << c.name;
  }
}

// A statement whose planning takes seconds (binding and optimizing an IN
// list of 400,000 items) is stopped while it plans, not after: the stopped
// run ends well before an unstopped one would have, for each way in.
TEST(StatementTest, StopEndsAStatementWhileItIsPlanned) {
  auto engine = open_engine();
  auto conn = *engine->connect();
  std::string sql = "SELECT count(*) FROM range(10) t(id) WHERE id IN (0";
  for (int i = 1; i < 400000; ++i) sql += fmt::format(", {}", i);
  sql += ")";
  const auto started = Clock::now();
  auto whole = conn->run_statement(sql);
  ASSERT_OK(whole);
  const auto unstopped = Clock::now() - started;
  ASSERT_GT(unstopped, std::chrono::milliseconds(300)) << "planning was too fast to stop";

  for (const char* way : {"run_statement", "describe", "run_update"}) {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    RunOptions options;
    options.stop = stop.get_token();
    const auto begun = Clock::now();
    Status outcome;
    if (way == std::string_view("run_statement")) {
      auto run = conn->run_statement(sql, nullptr, 0, options);
      if (!run) outcome = fail(std::move(run.error()));
    } else if (way == std::string_view("describe")) {
      auto described = conn->describe(sql, options.stop);
      if (!described) outcome = fail(std::move(described.error()));
    } else {
      auto changed = conn->run_update(sql, nullptr, options);
      if (!changed) outcome = fail(std::move(changed.error()));
    }
    const auto took = Clock::now() - begun;
    stopper.join();
    ASSERT_FALSE(outcome) << way << ": the statement was planned to its end";
    EXPECT_NE(outcome.error().display().find("Interrupted"), std::string::npos)
        << way << ": " << outcome.error().display();
    EXPECT_LT(took, unstopped * 3 / 4) << way;
    ASSERT_OK(conn->run_statement("SELECT 43 AS answer")) << way;
  }
}

}  // namespace
}  // namespace tavro::engine

namespace tavro::engine {
namespace {

// The rows of a parameterised INSERT become one query over the relation of
// parameter rows; what cannot be read that way is refused.
TEST(StatementTest, InsertParametersBecomeColumnsOfTheirRows) {
  struct Case {
    const char* insert;
    const char* rows;  // "" when refused
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ($1, upper($2))", "SELECT _p1, upper(_p2) FROM \"_rows\""},
      {"INSERT INTO t (b, a) VALUES (?, ? + 1)", "SELECT _p1, (_p2 + 1) FROM \"_rows\""},
      {"INSERT INTO t SELECT $1, 'x'", "SELECT _p1, 'x' FROM \"_rows\""},
      {"INSERT INTO t VALUES ($1), ($2)", ""},
      {"INSERT INTO t VALUES ((SELECT max(x) FROM s), $1)", ""},
      {"INSERT INTO t SELECT x FROM s WHERE y = $1", ""},
  };
  for (const auto& c : cases) {
    auto shapes = parse_statement_shapes(c.insert);
    ASSERT_TRUE(shapes) << c.insert;
    auto rows = parameters_as_columns(shapes->at(0).rows_query, "_rows");
    if (*c.rows == '\0') {
      ASSERT_FALSE(rows) << c.insert << " -> " << *rows;
      EXPECT_NE(rows.error().display().find("one VALUES row"), std::string::npos)
          << rows.error().display();
    } else {
      ASSERT_TRUE(rows) << c.insert << " (" << shapes->at(0).rows_query
                        << "): " << rows.error().display();
      EXPECT_EQ(*rows, c.rows) << c.insert;
    }
  }
}

}  // namespace
}  // namespace tavro::engine

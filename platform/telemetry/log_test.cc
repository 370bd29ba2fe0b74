#include "platform/telemetry/log.h"
#include "platform/telemetry/log_filter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

namespace tavro::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output(&out_);
    set_level(Level::Info);
    set_format(Format::Text);
  }
  void TearDown() override {
    set_output(nullptr);
    set_format(Format::Text);
    set_level(Level::Info);
    set_target_levels({});
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::string line;
    std::istringstream in(out_.str());
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }
  std::ostringstream out_;
};

TEST_F(LogTest, TextLinesCarrySpansTargetMessageAndFields) {
  {
    Span outer("catalog.transaction", {{"attempt", 2}});
    Span inner("sink.rows");
    inner.record({"rows", std::uint64_t{7}});
    info("tavro::catalog", "committed", {{"table", "jobs"}, {"note", "two words"}, {"ok", true}});
  }
  info("tavro::catalog", "after");
  debug("tavro::catalog", "filtered out");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find(" INFO catalog.transaction{attempt=2}:sink.rows{rows=7}: tavro::catalog: "
                      "committed table=jobs note=\"two words\" ok=true"),
            std::string::npos)
      << l[0];
  EXPECT_NE(l[1].find(" INFO tavro::catalog: after"), std::string::npos) << l[1];
}

TEST_F(LogTest, JsonLinesAreParseableWithFieldsAndSpans) {
  set_format(Format::Json);
  set_level(Level::Debug);
  {
    Span span("add_source", {{"source", "s\"1"}});
    debug("tavro::server", "handled", {{"elapsed_ms", 1.5}, {"count", -3}});
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  auto j = nlohmann::json::parse(l[0]);
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_EQ(j["target"], "tavro::server");
  EXPECT_EQ(j["fields"]["message"], "handled");
  EXPECT_EQ(j["fields"]["elapsed_ms"], 1.5);
  EXPECT_EQ(j["fields"]["count"], -3);
  EXPECT_EQ(j["span"]["name"], "add_source");
  EXPECT_EQ(j["span"]["source"], "s\"1");
}

TEST_F(LogTest, SpanContextFollowsWorkToAnotherThread) {
  Span span("job.run", {{"job", "j1"}});
  auto ctx = SpanContext::current();
  std::thread worker([&] {
    info("tavro::jobs", "bare");
    SpanContext::Enter enter(ctx);
    info("tavro::jobs", "inside");
  });
  worker.join();
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].find("job.run"), std::string::npos);
  EXPECT_NE(l[1].find("job.run{job=j1}: tavro::jobs: inside"), std::string::npos) << l[1];
}

// A target's directive decides for every target it is a prefix of, the
// longest one winning; the rest follow the default.
TEST_F(LogTest, TargetDirectivesDecideForTheirTargets) {
  const auto d = parse_directives(" warn , tavro_ai=debug,tavro_ai::jobs=error,bogus,x=loud,=info");
  ASSERT_TRUE(d.level);
  EXPECT_EQ(*d.level, Level::Warn);
  ASSERT_EQ(d.targets.size(), 2u);
  EXPECT_EQ(d.bad, (std::vector<std::string>{"bogus", "x=loud", "=info"}));
  set_level(*d.level);
  set_target_levels(d.targets);

  debug("tavro_ai::session", "session debug");
  warn("tavro_ai::jobs", "jobs warn");
  error("tavro_ai::jobs", "jobs error");
  info("tavro::db", "db info");
  warn("tavro::db", "db warn");
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u) << out_.str();
  EXPECT_NE(l[0].find("session debug"), std::string::npos);
  EXPECT_NE(l[1].find("jobs error"), std::string::npos);
  EXPECT_NE(l[2].find("db warn"), std::string::npos);
  // A check without a target answers for the most permissive directive.
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
}

TEST(LogLevelTest, ParsesLevelNames) {
  Level l;
  EXPECT_TRUE(parse_level("WARNING", l));
  EXPECT_EQ(l, Level::Warn);
  EXPECT_TRUE(parse_level("trace", l));
  EXPECT_EQ(l, Level::Trace);
  EXPECT_FALSE(parse_level("loud", l));
}

}  // namespace
}  // namespace tavro::log

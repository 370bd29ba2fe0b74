#include <gtest/gtest.h>

#include "db/config/config.h"
#include "db/trigger/postgres_broker.h"
#include "db/trigger/testing/topics_fixture.h"
#include "db/trigger/topic_key.h"
#include "platform/engine/engine.h"

namespace tavro::trigger {
namespace {

using namespace ::tavro::trigger::testing;

Topic topic_named(std::string name, arrow::SchemaPtr schema = topic_schema()) {
  return Topic{random_uuid_v4(), std::move(name), std::move(schema), std::nullopt};
}

TEST(InMemoryBroker, CarriesEventsPublishedAfterSubscribeInOrder) {
  auto broker = make_in_memory_broker();
  EXPECT_EQ(broker_kind_label(broker->kind()), "in_memory");
  auto t = topic_named("t");
  const std::string missing = "topic not found: " + topic_id_text(t.topic_id);
  auto unregistered = broker->fan_out(t.topic_id, row(0), Clock::now(), 0, std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().display(), missing);
  EXPECT_EQ(broker->subscribe(t.topic_id, nullptr, std::nullopt).error().display(), missing);
  EXPECT_EQ(broker->list_subscriptions(t.topic_id).error().display(), missing);
  EXPECT_OK(broker->drop_topic(t.topic_id));

  ASSERT_OK(broker->register_topic(t));
  auto at = Clock::now();
  auto before = broker->fan_out(t.topic_id, row(0), at, 0, std::nullopt);
  ASSERT_OK(before);
  EXPECT_EQ(before->offset, 0);
  EXPECT_EQ(before->produced_at, at);
  auto sub = broker->subscribe(t.topic_id, nullptr, std::nullopt);
  ASSERT_OK(sub);
  auto listed = broker->list_subscriptions(t.topic_id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].last_offset, 0u);
  // Registering again with an equal schema keeps the channel and its streams.
  ASSERT_OK(broker->register_topic(t));
  ASSERT_OK(broker->fan_out(t.topic_id, row(1), at, 1, kA));
  auto item = sub->stream->next({}, after(std::chrono::seconds(1)));
  ASSERT_TRUE(item);
  auto& signal = std::get<BrokerSignal>(*item);
  ASSERT_FALSE(signal.is_wake());
  EXPECT_EQ(signal.event->event.offset, 1);
  EXPECT_EQ(signal.event->publish_tenant, kA);
  EXPECT_EQ(rows_text(signal.event->event.batch), "1:1");
  EXPECT_EQ((*broker->list_subscriptions(t.topic_id))[0].last_offset, 1u);
  sub->stream.reset();
  EXPECT_TRUE(broker->list_subscriptions(t.topic_id)->empty());

  // A schema that differs only in nullability or metadata conflicts.
  for (auto schema :
       {arrow::schema({arrow::field("name", arrow::utf8(), false),
                       arrow::field("price", arrow::int64()), arrow::field("x", arrow::int64())}),
        arrow::schema(topic_schema()->fields(), {{"k", "v"}})}) {
    auto other = t;
    other.schema = schema;
    auto r = broker->register_topic(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "topic schema conflict on t: in-memory broker already holds a different schema for "
              "this topic");
  }
}

TEST(InMemoryBroker, LagsToOneWakeAndFiltersByOffsetAndPredicate) {
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto broker = make_in_memory_broker();
  auto t = topic_named("t");
  ASSERT_OK(broker->register_topic(t));
  auto lagging = broker->subscribe(t.topic_id, nullptr, std::nullopt);
  auto predicate = compile_predicate(**engine, *topic_schema(), "price >= 12");
  ASSERT_OK(predicate);
  auto filtered = broker->subscribe(t.topic_id, *predicate, 10);
  ASSERT_OK(lagging);
  ASSERT_OK(filtered);
  for (std::int64_t i = 0; i < 1025; ++i)
    ASSERT_OK(broker->fan_out(t.topic_id, row(i), Clock::now(), i, std::nullopt));
  auto first = lagging->stream->next({}, after(std::chrono::seconds(1)));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::get<BrokerSignal>(*first).is_wake());
  for (std::int64_t want = 1; want <= 1024; ++want) {
    auto item = lagging->stream->next({}, after(std::chrono::seconds(1)));
    ASSERT_TRUE(item);
    ASSERT_EQ(std::get<BrokerSignal>(*item).event->event.offset, want);
  }
  // Offsets below 10 are skipped, 10 and 11 fail the predicate.
  auto fresh = broker->subscribe(t.topic_id, *predicate, 10);
  ASSERT_OK(fresh);
  for (std::int64_t i = 0; i < 13; ++i)
    ASSERT_OK(broker->fan_out(t.topic_id, row(i), Clock::now(), i, std::nullopt));
  auto item = fresh->stream->next({}, after(std::chrono::seconds(1)));
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<BrokerSignal>(*item).event->event.offset, 12);
  // drop_topic ends the streams once they took what was sent.
  ASSERT_OK(broker->drop_topic(t.topic_id));
  EXPECT_FALSE(fresh->stream->next({}, after(std::chrono::seconds(1))));
}

struct PredicateCase {
  std::string text;
  // "" when it compiles; otherwise the error's display text.
  std::string compile_error;
};

TEST(Predicates, CompileOnlyTheAllowedForms) {
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  const std::string unsupported = "predicate uses an unsupported construct: ";
  const PredicateCase cases[] = {
      {"upper(name) = 'A'", ""},
      {"UPPER(name) = 'A'", ""},
      {"lower(name) = 'a'", ""},
      {"length(name) > 1", ""},
      {"starts_with(name, 'a')", ""},
      {"ends_with(name, 'a')", ""},
      {"name LIKE 'a%'", ""},
      {"name NOT ILIKE 'a%'", ""},
      {"name SIMILAR TO 'a.*'", ""},
      {"x BETWEEN 1 AND 5", ""},
      {"x IN (1, 2, 3)", ""},
      {"CAST(x AS BIGINT) > 0", ""},
      {"price + x > 3 AND -x < 0", ""},
      {"name || 'x' = 'ax'", ""},
      {"name IS NOT NULL OR price IS NULL", ""},
      {"price", ""},
      {"true", ""},
      {"concat(name, 'x') = 'ax'",
       unsupported + "function `concat` is not in the subscribe-predicate whitelist"},
      {"upper(CASE WHEN x > 1 THEN name ELSE 'b' END) = 'A'",
       unsupported + "CASE expressions are not allowed in subscribe predicates"},
      {"concat(name, 'x') = 'a' AND CASE WHEN x > 1 THEN true ELSE false END",
       unsupported + "function `concat` is not in the subscribe-predicate whitelist"},
      {"sum(x) > 1", unsupported + "aggregate functions are not allowed in subscribe predicates"},
      {"x IN (SELECT 1)", unsupported + "subqueries are not allowed in subscribe predicates"},
      {"EXISTS (SELECT 1)", unsupported + "subqueries are not allowed in subscribe predicates"},
      {"read_csv('/etc/passwd') IS NULL", ""},  // refused below by prefix
      // Nothing but the topic's columns and the allowed functions reaches the
      // binder, which would run an AT clause or suggest other tables' names.
      {"EXISTS (SELECT 1 FROM nosuch AT (VERSION => "
       "error(current_setting('allowed_directories'))))",
       unsupported + "subqueries are not allowed in subscribe predicates"},
      {"current_setting('allowed_directories') = 'x'",
       unsupported + "function `current_setting` is not in the subscribe-predicate whitelist"},
      {"main.lower(name) = 'a'",
       unsupported + "function `lower` is not in the subscribe-predicate whitelist"},
      {"a_plain.public.a_plain.x > 1",
       "predicate parse failure: `a_plain.public.a_plain.x` is not a column of the topic"},
      {"topic.x > 1 AND NAME = 'a'", ""},
      {std::string(kMaxPredicateBytes + 1, 'x'),
       unsupported + fmt::format("predicate is longer than {} bytes", kMaxPredicateBytes)},
      {std::string(100, '(') + "x > 1" + std::string(100, ')'),
       unsupported + fmt::format("predicate nests deeper than {} levels", kMaxPredicateDepth)},
  };
  for (const auto& c : cases) {
    auto p = compile_predicate(**engine, *topic_schema(), c.text);
    if (c.text.starts_with("read_csv")) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().display().starts_with("predicate")) << p.error().display();
      continue;
    }
    if (c.compile_error.empty()) {
      EXPECT_OK(p) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().display(), c.compile_error) << c.text;
    }
  }
  // Parse and bind failures; blank text is no predicate.
  for (std::string bad : {"size > 1", "price >", "1; DROP TABLE topics"}) {
    auto p = compile_predicate(**engine, *topic_schema(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().display().starts_with("predicate parse failure: "))
        << p.error().display();
  }
  auto blank = compile_predicate(**engine, *topic_schema(), " \n\t \u3000");
  ASSERT_OK(blank);
  EXPECT_EQ(*blank, nullptr);
}

TEST(Predicates, KeepOnlyTheRowsThatAreTrue) {
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto five = batch_of({"apple", "Bob", "ax", std::nullopt, "zed"}, {5, 11, 3, 20, std::nullopt});
  struct Case {
    std::string text;
    std::string rows;  // "" when nothing passes; "ERROR: ..." on failure
  };
  const Case cases[] = {
      {"price > 10", "Bob:11,-:20"},
      {"price > 100", ""},
      {"true", "apple:5,Bob:11,ax:3,-:20,zed:-"},
      {"false", ""},
      {"NULL", "ERROR: predicate evaluation failure: predicate produced non-boolean scalar NULL"},
      {"CAST(NULL AS BOOLEAN)", ""},
      {"name LIKE 'a%'", "apple:5,ax:3"},
      {"name ILIKE 'B%'", "Bob:11"},
      {"price + x = 10", "apple:5"},
      {"name || '!' = 'ax!'", "ax:3"},
      {"upper(name) = 'BOB'", "Bob:11"},
      {"x IN (3, 20)", "ax:3,-:20"},
      {"price", "ERROR: predicate evaluation failure: predicate did not produce Boolean array"},
      {"1 + 1", "ERROR: predicate evaluation failure: predicate produced non-boolean scalar 2"},
  };
  for (const auto& c : cases) {
    auto p = compile_predicate(**engine, *topic_schema(), c.text);
    ASSERT_OK(p) << c.text;
    auto r = apply_predicate(p->get(), five);
    std::string got = !r ? "ERROR: " + r.error().display() : (*r ? rows_text(**r) : "");
    EXPECT_EQ(got, c.rows) << c.text;
  }
  // More rows than one engine vector holds.
  std::vector<std::optional<std::string>> names;
  std::vector<std::optional<std::int64_t>> prices;
  for (int i = 0; i < 5000; ++i) {
    names.push_back(std::to_string(i));
    prices.push_back(i);
  }
  auto p = compile_predicate(**engine, *topic_schema(), "price % 1000 = 999");
  ASSERT_OK(p);
  auto r = apply_predicate(p->get(), batch_of(names, prices));
  ASSERT_OK(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(rows_text(**r), "999:999,1999:1999,2999:2999,3999:3999,4999:4999");
}

TEST(OpenBroker, RefusesPostgresSettingsItCannotUse) {
  auto config = config::TavroConfig::defaults({});
  auto in_memory = open_broker(config);
  ASSERT_OK(in_memory);
  EXPECT_EQ((*in_memory)->kind(), BrokerKind::InMemory);
  struct Case {
    std::optional<std::string> url;
    std::uint64_t idle;
    std::string error;
  };
  const Case cases[] = {
      {"postgres://x@127.0.0.1/db", 0,
       "[broker.postgres] idle_poll_secs must be >= 1 (a zero interval is a busy-loop)"},
      {std::nullopt, 5,
       "[broker.postgres] has no `url` and `[catalog]` is not `postgres` -- set "
       "`broker.postgres.url` explicitly, or `catalog.postgres.url` for `[broker.postgres]` to "
       "default from it"},
      {"mysql://x@127.0.0.1/db", 5,
       "[broker.postgres] url: a Postgres URL begins with postgresql:// or postgres://"},
  };
  for (const auto& c : cases) {
    config::BrokerConfig::Postgres pg;
    if (c.url) pg.url = config::SecretString(*c.url);
    pg.idle_poll_secs = c.idle;
    config.broker.value = pg;
    auto r = open_broker(config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
  }
}

TEST(NotifyPayload, FormatsAndParsesTheWireForm) {
  TopicId id{};
  for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string hyphenated = topic_id_text(id);
  EXPECT_EQ(format_notify_payload(id, 17), hyphenated + ":17");
  std::string simple;
  for (char c : hyphenated)
    if (c != '-') simple += c;
  std::string upper = hyphenated;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> offset;  // none: malformed
  };
  const Case cases[] = {
      {hyphenated + ":17", 17},
      {"{" + hyphenated + "}:5", 5},
      {upper + ":5", 5},
      {simple + ":5", 5},
      {hyphenated + ":+7", 7},
      {hyphenated + ":007", 7},
      {hyphenated + ":18446744073709551615", 18446744073709551615ull},
      {hyphenated, std::nullopt},
      {hyphenated + ":", std::nullopt},
      {hyphenated + ":+", std::nullopt},
      {hyphenated + ":-1", std::nullopt},
      {hyphenated + ": 1", std::nullopt},
      {hyphenated + ":1:2", std::nullopt},
      {hyphenated + ":18446744073709551616", std::nullopt},
      {simple.substr(0, 31) + ":1", std::nullopt},
      {hyphenated.substr(0, 35) + ":1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_notify_payload(c.payload);
    EXPECT_EQ(parsed.has_value(), c.offset.has_value()) << c.payload;
    if (parsed && c.offset) {
      EXPECT_EQ(parsed->first, id) << c.payload;
      EXPECT_EQ(parsed->second, *c.offset) << c.payload;
    }
  }
}

}  // namespace
}  // namespace tavro::trigger

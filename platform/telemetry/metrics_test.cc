#include "platform/telemetry/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::metrics {
namespace {

TEST(MetricsRegistry, EncodesEveryKindInRegistrationOrder) {
  Registry reg;
  auto c = reg.counter("a_total", "Requests.\nSecond line.");
  ASSERT_TRUE(c.has_value());
  auto h = reg.histogram("b_seconds", "Latency.", {0.5, 1});
  ASSERT_TRUE(h.has_value());
  auto f = reg.counter_family("c_total", "Refused.", "reason");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(reg.collector("d_total", "Collected.", Kind::Counter,
                            [] {
                              return std::vector<Sample>{{{{"reason", "x\"y"}}, 2}};
                            })
                  .has_value());
  (*c)->inc();
  (*h)->observe(0.25);
  (*h)->observe(7);  // above every bound: +Inf only
  (*f)->with("in_flight").inc();
  EXPECT_EQ(reg.encode(),
            "# HELP a_total Requests.\\nSecond line.\n# TYPE a_total counter\na_total 1\n"
            "# HELP b_seconds Latency.\n# TYPE b_seconds histogram\n"
            "b_seconds_bucket{le=\"0.5\"} 1\nb_seconds_bucket{le=\"1\"} "
            "1\nb_seconds_bucket{le=\"+Inf\"} 2\n"
            "b_seconds_sum 7.25\nb_seconds_count 2\n"
            "# HELP c_total Refused.\n# TYPE c_total counter\nc_total{reason=\"in_flight\"} 1\n"
            "# HELP d_total Collected.\n# TYPE d_total counter\nd_total{reason=\"x\\\"y\"} 2\n");
}

TEST(MetricsRegistry, RefusesDuplicateAndInvalidNames) {
  Registry reg;
  ASSERT_TRUE(reg.counter("x_total", "x").has_value());
  auto dup = reg.gauge("x_total", "x");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "duplicate metrics collector registration attempted");
  EXPECT_FALSE(reg.counter("1bad", "x").has_value());
  EXPECT_FALSE(reg.counter("bad-name", "x").has_value());
}

TEST(MetricsRegistry, FamilyWithoutSeriesIsLeftOutAndResetEmptiesIt) {
  Registry reg;
  auto f = reg.gauge_family("jobs", "Jobs.", "kind");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(reg.encode(), "");
  (*f)->with("embedding").set(1);
  EXPECT_NE(reg.encode().find("jobs{kind=\"embedding\"} 1"), std::string::npos);
  (*f)->reset();
  EXPECT_EQ(reg.encode(), "");
}

TEST(MetricsRegistry, ConcurrentIncrementsAreNotLost) {
  Registry reg;
  auto c = *reg.counter("n_total", "n");
  auto f = *reg.counter_family("m_total", "m", "rpc");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c->inc();
        f->with("x").inc();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->get(), 80000);
  EXPECT_EQ(f->with("x").get(), 80000);
}

}  // namespace
}  // namespace tavro::metrics

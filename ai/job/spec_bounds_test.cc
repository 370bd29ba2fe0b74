#include "ai/job/spec_bounds.h"

#include <gtest/gtest.h>

#include "ai/job/testing/golden_specs.h"
#include "tests/support/assert_ok.h"

namespace tavro::job {
namespace {

TEST(SpecBoundsTest, RefusesSizesAboveTheConfiguredMaximum) {
  config::JobsConfig bounds;
  bounds.max_neighbor_k = 100;
  bounds.max_exact_rows = 1000;
  bounds.max_dimensions = 512;
  auto specs = testing::golden_specs();
  struct Case {
    std::size_t golden;
    std::function<void(JobSpec&)> change;
    std::string refusal;  // empty: accepted
  };
  auto params = [](JobSpec& s) -> BuildNeighborGraph& {
    return std::get<NeighborGraph>(s.value).params;
  };
  const Case cases[] = {
      {3, [&](JobSpec& s) { params(s).k = 100; }, ""},
      {3, [&](JobSpec& s) { params(s).k = 101; },
       "params.k = 101 exceeds the configured maximum 100 ([jobs] max_neighbor_k)"},
      {3, [&](JobSpec& s) { params(s).exact_max_rows = 1000; }, ""},
      {3, [&](JobSpec& s) { params(s).exact_max_rows = UINT64_MAX; },
       "params.exact_max_rows = 18446744073709551615 exceeds the configured maximum 1000 ([jobs] "
       "max_exact_rows)"},
      {8, [](JobSpec& s) { std::get<EmbeddingRequest>(s.value).dimensions = 512; }, ""},
      {8, [](JobSpec& s) { std::get<EmbeddingRequest>(s.value).dimensions = 513; },
       "dimensions = 513 exceeds the configured maximum 512 ([jobs] max_dimensions)"},
      {5, [](JobSpec& s) { std::get<GraphStructure>(s.value).request.dimensions = 1 << 20; },
       "request.dimensions = 1048576 exceeds the configured maximum 512 ([jobs] max_dimensions)"},
      {0, [](JobSpec&) {}, ""},
  };
  for (const auto& c : cases) {
    JobSpec s = specs[c.golden].spec;
    c.change(s);
    auto r = check_spec_bounds(s, bounds);
    if (c.refusal.empty()) {
      EXPECT_OK(r) << c.golden;
    } else {
      ASSERT_FALSE(r) << c.refusal;
      EXPECT_EQ(r.error().display(), "Configuration error: " + c.refusal);
    }
  }
  // The configured defaults admit every golden record.
  for (const auto& g : specs) EXPECT_OK(check_spec_bounds(g.spec, config::JobsConfig{})) << g.name;
}

}  // namespace
}  // namespace tavro::job

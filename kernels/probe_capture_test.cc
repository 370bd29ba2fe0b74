#include "kernels/probe_capture.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

TEST(ProbeCapture, NothingRecordedWithoutAWindow) {
  // A fresh thread: windows and their ids are per thread.
  std::thread([] {
    EXPECT_EQ(armed_probe_id(), 0u);
    record_fallback("a", "p");
    record_fused("b");
    auto guard = arm();
    EXPECT_EQ(guard.id(), 1u);
    EXPECT_EQ(armed_probe_id(), 1u);
    ProbeCapture c = finish(guard);
    EXPECT_TRUE(c.fallbacks.empty());
    EXPECT_TRUE(c.fused.empty());
    EXPECT_EQ(armed_probe_id(), 0u);
    EXPECT_TRUE(finish(guard).fused.empty()) << "a finished guard gives an empty capture";
    EXPECT_EQ(arm().id(), 2u);
  }).join();
}

TEST(ProbeCapture, NestedWindowsKeepTheirOwnRecords) {
  auto outer = arm();
  record_fallback("A", "p");
  {
    auto inner = arm();
    EXPECT_EQ(armed_probe_id(), inner.id());
    record_fallback("B", "q");
    ProbeCapture ic = finish(inner);
    EXPECT_EQ(ic.fallbacks, (std::vector<Pair>{{"B", "q"}}));
  }
  record_fallback("C", "r");
  ProbeCapture oc = finish(outer);
  EXPECT_EQ(oc.fallbacks, (std::vector<Pair>{{"A", "p"}, {"C", "r"}}));
}

TEST(ProbeCapture, DeduplicatesAndAnswersOutcomes) {
  auto guard = arm();
  record_fused("x");
  record_fused("x");
  record_fallback("x", "first");
  record_fallback("x", "second");
  record_fallback("x", "first");
  record_fused("only_fused");
  record_fallback("only_fell", "why");
  ProbeCapture c = finish(guard);
  EXPECT_EQ(c.fused.size(), 2u);
  EXPECT_EQ(c.fallbacks.size(), 3u);
  struct Case {
    std::string_view op;
    ProbeOutcome outcome;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"x", ProbeOutcome::Undetermined, "first"},
      {"only_fused", ProbeOutcome::Fused, std::nullopt},
      {"only_fell", ProbeOutcome::FellBack, "why"},
      {"never", ProbeOutcome::Undetermined, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(c, k.op), k.outcome) << k.op;
    EXPECT_EQ(fallback_reason(c, k.op), k.reason) << k.op;
  }
}

TEST(ProbeCapture, DroppingAnUnfinishedGuardRestoresTheOuterWindow) {
  auto outer = arm();
  record_fused("before");
  {
    auto inner = arm();
    record_fused("lost");
  }
  record_fused("after");
  ProbeCapture c = finish(outer);
  EXPECT_EQ(c.fused, (std::vector<std::string_view>{"before", "after"}));
}

TEST(ProbeCapture, DroppingOutOfOrderWhileUnwindingIsSilent) {
  std::thread([] {
    auto outer = std::make_unique<ProbeCaptureGuard>(arm());
    std::uint64_t outer_id = outer->id();
    try {
      auto inner = arm();
      // Destroyed before `inner`, while inner's window is armed.
      auto moved = std::move(outer);
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    // The outer guard left the armed id alone; the inner one restored it.
    EXPECT_EQ(armed_probe_id(), outer_id);
  }).join();
}

TEST(ProbeCaptureDeath, FinishingTheOuterGuardFirstIsFatal) {
  EXPECT_DEATH(
      {
        auto outer = arm();
        auto inner = arm();
        finish(outer);
      },
      "probe-capture windows must be finished innermost-first");
}

}  // namespace
}  // namespace tavro::kernels

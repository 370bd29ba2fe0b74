#include "kernels/admission.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/admission_snapshot.h"
#include "platform/telemetry/log.h"

namespace tavro::kernels {
namespace {

// Entries of their own keep these tests apart from the process's real keys.
constexpr AdmissionRow kRowsA[] = {{DtypeClass::Any, "test_op_a"}};
constexpr AdmissionEntry kEntryA{AdmissionKind::Own, "test_a", kRowsA};
constexpr AdmissionRow kRowsB[] = {{DtypeClass::Any, "test_op_b"}};
constexpr AdmissionEntry kEntryB{AdmissionKind::Own, "test_b", kRowsB};
constexpr AdmissionRow kTierRows[] = {{DtypeClass::Any, "test_tier"}};
constexpr AdmissionEntry kTier{AdmissionKind::CascadeTier, "test_tier", kTierRows};

class CapturedLog {
 public:
  CapturedLog() { log::set_output(&out_); }
  ~CapturedLog() { log::set_output(nullptr); }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  std::ostringstream out_;
};

TEST(DisableList, ParsesTheOperatorsSpelling) {
  struct Case {
    std::string value;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" layer_norm_fused , ,softmax_last_dim_fused",
       {"layer_norm_fused", "softmax_last_dim_fused"}},
      {"a,a, a ", {"a"}},
      {"ALL,All", {"ALL", "All"}},
      {"\u00a0rope_fused\u3000,\tall\n", {"rope_fused", "all"}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_disable_list(c.value), c.expected) << c.value;
}

TEST(Admit, CountsRecordsAndWarnsOncePerReason) {
  CapturedLog log;
  OpCounters& counters = op_counters("test_op_a");
  EXPECT_EQ(&counters, &op_counters("test_op_a"));
  auto guard = arm();

  EXPECT_EQ(admit(false, kEntryA, kDomainOk, true, counters), Admission::Fused);
  EXPECT_EQ(admit(false, kEntryA, "x_contiguous", false, counters), Admission::Eager);
  EXPECT_EQ(admit(false, kEntryA, "x_contiguous", false, counters), Admission::Eager);
  EXPECT_EQ(admit(false, kEntryA, "weight_contiguous", false, counters), Admission::Eager);
  EXPECT_EQ(counters.fused.load(), 1u);
  EXPECT_EQ(counters.fallback.load(), 3u);

  ProbeCapture capture = finish(guard);
  EXPECT_EQ(outcome(capture, "test_op_a"), ProbeOutcome::Undetermined);
  EXPECT_EQ(fallback_reason(capture, "test_op_a"), "x_contiguous");
  EXPECT_EQ(capture.fallbacks.size(), 2u);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN tavro_kernels::admission: fused-kernel domain check failed; "
                          "falling back to the eager composition"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("op=test_op_a"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("predicate=x_contiguous"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("predicate=weight_contiguous"), std::string::npos) << lines[1];
}

TEST(Admit, StrictModeRefusesButStillCountsAndRecords) {
  CapturedLog log;
  OpCounters& counters = op_counters("test_op_b");
  auto guard = arm();
  auto decision = admit(true, kEntryB, "hidden_within_kernel_max_hidden", false, counters);
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(decision.error().display(),
            "fused op `test_op_b` refused in STRICT admission mode: predicate "
            "`hidden_within_kernel_max_hidden` failed");
  EXPECT_EQ(counters.fallback.load(), 1u);
  EXPECT_EQ(admit(true, kEntryB, kDomainOk, true, counters), Admission::Fused);
  ProbeCapture capture = finish(guard);
  EXPECT_EQ(fallback_reason(capture, "test_op_b"), "hidden_within_kernel_max_hidden");
  EXPECT_TRUE(log.lines().empty()) << "strict refusals are not warned about";
}

TEST(AdmitCascade, OutcomesByModeAndExemption) {
  struct Case {
    PredicateOutcome outcome;
    bool strict;
    bool exempt;
    bool refused;
    Admission admission;
  };
  const Case cases[] = {
      {PredicateOutcome::Holds, true, false, false, Admission::Fused},
      {PredicateOutcome::DomainMiss, true, false, false, Admission::Eager},
      {PredicateOutcome::CapabilityMiss, false, false, false, Admission::Eager},
      {PredicateOutcome::CapabilityMiss, true, true, false, Admission::Eager},
      {PredicateOutcome::CapabilityMiss, true, false, true, Admission::Eager},
  };
  CapturedLog log;
  CascadeCounters& counters = flash_counters("test_tier");
  std::uint64_t fused = 0, fallback = 0;
  for (const auto& c : cases) {
    auto d = admit_cascade(c.strict, kTier, "device_capability", c.outcome, c.exempt, counters);
    SCOPED_TRACE(static_cast<int>(c.outcome) * 100 + c.strict * 10 + c.exempt);
    EXPECT_EQ(!d.has_value(), c.refused);
    if (d) {
      EXPECT_EQ(*d, c.admission);
    }
    (c.outcome == PredicateOutcome::Holds ? fused : fallback)++;
    EXPECT_EQ(counters.fused.load(), fused);
    EXPECT_EQ(counters.fallback.load(), fallback);
  }
  EXPECT_EQ(counters.reserved.load(), 0u);
  EXPECT_TRUE(log.lines().empty()) << "cascade fallbacks are never warned about";
}

TEST(Admit, NothingDisabledWithoutTheVariable) {
  EXPECT_FALSE(op_disabled("layer_norm_fused"));
  EXPECT_TRUE(disabled_ops_sorted().empty());
  EXPECT_TRUE(disabled_ops_fired().empty());
  EXPECT_FALSE(strict_admission());
}

TEST(AdmitDeath, DtypeBranchingEntryIsAProgrammingError) {
  OpCounters& counters = op_counters("test_cast_misuse");
  EXPECT_DEATH((void)admit(false, kCastScaleEntry, kDomainOk, true, counters),
               R"(cast_scale's registry branches by dtype \(\[\(Bf16, "cast_scale_bf16_f32"\), )"
               R"(\(F16, "cast_scale_f16_f32"\)\]\))");
  CascadeCounters& cc = flash_counters("test_cast_misuse");
  EXPECT_DEATH(
      (void)admit_cascade(false, kCastAddEntry, kDomainOk, PredicateOutcome::Holds, false, cc),
      "cast_add's registry branches by dtype");
}

TEST(AdmitCastBoundary, PicksTheRowOfTheClass) {
  auto guard = arm();
  EXPECT_EQ(admit_cast_boundary(kCastScaleEntry, DtypeClass::F16), Admission::Fused);
  EXPECT_EQ(op_counters("cast_scale_f16_f32").fused.load(), 1u);
  EXPECT_EQ(op_counters("cast_scale_bf16_f32").fused.load(), 0u);
  ProbeCapture capture = finish(guard);
  EXPECT_EQ(outcome(capture, "cast_scale_f16_f32"), ProbeOutcome::Fused);
  EXPECT_DEATH(admit_cast_boundary(kCastAddEntry, DtypeClass::F32),
               "admit_cast_boundary: cast_add has no registry key at F32");
}

TEST(AdmissionSnapshot, DeltaAndAccumulate) {
  AdmissionSnapshot first = admission_snapshot();
  EXPECT_FALSE(first.ops.contains("test_snap_a"));
  EXPECT_FALSE(first.cascades.contains("test_snap_tier"));

  OpCounters& a = op_counters("test_snap_a");
  OpCounters& b = op_counters("test_snap_b");
  CascadeCounters& t = flash_counters("test_snap_tier");
  a.fused += 2;
  AdmissionSnapshot before = admission_snapshot();
  EXPECT_TRUE(delta_since(before, before).ops.empty());
  a.fallback += 1;
  b.fused += 5;
  t.fallback += 3;
  AdmissionSnapshot after = admission_snapshot();
  AdmissionSnapshot delta = delta_since(after, before);
  EXPECT_EQ(delta.ops.size(), 2u);
  EXPECT_EQ(delta.ops.at("test_snap_a"), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(delta.ops.at("test_snap_b"), (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_EQ(delta.cascades.at("test_snap_tier"),
            (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 0, 3}));
  // A key only in `before` is dropped; a wrapped counter subtracts modulo 2^64.
  AdmissionSnapshot odd;
  odd.ops["test_snap_a"] = {0, 0};
  AdmissionSnapshot odd_before;
  odd_before.ops["test_snap_a"] = {1, 0};
  odd_before.ops["test_only_before"] = {4, 4};
  auto wrapped = delta_since(odd, odd_before);
  EXPECT_EQ(wrapped.ops.size(), 1u);
  EXPECT_EQ(wrapped.ops.at("test_snap_a").first, ~std::uint64_t{0});

  AdmissionSnapshot tally;
  accumulate(tally, delta);
  accumulate(tally, delta);
  EXPECT_EQ(tally.ops.at("test_snap_b").first, 10u);
  EXPECT_EQ(std::get<2>(tally.cascades.at("test_snap_tier")), 6u);
}

TEST(AdmissionSnapshot, ConcurrentAdmissionsAreAllCounted) {
  OpCounters& c = op_counters("test_op_threads");
  static constexpr AdmissionRow kRows[] = {{DtypeClass::Any, "test_op_threads"}};
  static constexpr AdmissionEntry kEntry{AdmissionKind::Own, "test_threads", kRows};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)admit(false, kEntry, kDomainOk, i % 2 == 0, c);
    });
  }
  for (auto& th : threads) th.join();
  auto snap = op_counter_snapshot();
  EXPECT_EQ(snap.at("test_op_threads"), (std::pair<std::uint64_t, std::uint64_t>{40000, 40000}));
}

TEST(AdmissionProfile, RendersTwentyLines) {
  EXPECT_EQ(render_kernel_admission_profile(DtypeClass::F32, false, {}),
            "layer_norm=enabled\nrope=enabled\nsoftmax=enabled\ngeglu=enabled\n"
            "gelu_erf=enabled\nattention_block=enabled\ndropout=enabled\n"
            "low_rank_residual_linear=enabled\ncast_scale=n/a\ncast_add=n/a\n"
            "adamw_step=enabled\nmem_efficient_attention=enabled\n"
            "attention_block_flash=enabled\nrope_positions=n/a\nscaled_cast_add=n/a\n"
            "cuda=true\nflash-attn=false\nmetal=false\nadmission_mode=Fallback\n"
            "dtype_class=F32");

  struct Case {
    DtypeClass dtype_class;
    bool strict;
    std::vector<std::string> disabled;
    std::vector<std::string> lines;  // lines that must appear
  };
  const std::vector<Case> cases = {
      {DtypeClass::Bf16, false, {}, {"cast_scale=enabled", "cast_add=enabled", "dtype_class=Bf16"}},
      {DtypeClass::F32,
       false,
       {"all"},
       {"layer_norm=disabled", "adamw_step=disabled", "cast_scale=n/a", "rope_positions=n/a",
        "scaled_cast_add=n/a"}},
      {DtypeClass::F16, false, {"all"}, {"cast_add=disabled", "dtype_class=F16"}},
      {DtypeClass::F32,
       false,
       {"lora_linear_fused"},
       {"dropout=disabled", "low_rank_residual_linear=disabled", "layer_norm=enabled"}},
      {DtypeClass::F32, false, {"layer_norm"}, {"layer_norm=enabled"}},
      {DtypeClass::F16, true, {"cast_add_f16"}, {"cast_add=disabled", "admission_mode=Strict"}},
  };
  for (const auto& c : cases) {
    std::string profile = render_kernel_admission_profile(c.dtype_class, c.strict, c.disabled);
    std::vector<std::string> lines;
    std::istringstream in(profile);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines.size(), 20u);
    EXPECT_NE(profile.back(), '\n');
    for (const auto& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
          << want << " missing from\n"
          << profile;
    }
  }
  EXPECT_DEATH(render_kernel_admission_profile(DtypeClass::Any, false, {}),
               "DtypeClass::Any is a table-entry class");
}

}  // namespace
}  // namespace tavro::kernels

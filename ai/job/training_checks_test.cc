#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ai/job/testing/golden_specs.h"
#include "ai/job/training_config.h"

namespace tavro::job {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A configuration every rule admits; each case breaks one thing of it.
FineTuneConfig admitted() {
  return testing::minimal_fine_tune_config();
}

void expect_refusal(const Status& st, const std::string& expected, const std::string& name) {
  if (expected.empty()) {
    EXPECT_TRUE(st.has_value()) << name << ": " << st.error().display();
    return;
  }
  ASSERT_FALSE(st.has_value()) << name;
  EXPECT_EQ(st.error().kind(), TavroError::Kind::FineTune) << name;
  EXPECT_EQ(st.error().display(), "Fine-tune error: " + expected) << name;
}

TEST(FineTuneConfigValidate, EveryRuleWithItsText) {
  using C = FineTuneConfig;
  const std::string kValLoss =
      "early_stopping_metric=val_loss requires validation_fraction > 0; set "
      "early_stopping_metric=train_loss to train on the whole dataset, or raise "
      "validation_fraction to hold out a split";
  const std::string kKeepZero =
      "keep_last_n_checkpoints=0 is ambiguous; omit the field to disable per-epoch "
      "checkpointing entirely (the default), or set it to a value >= 1 to enable it and retain a "
      "rolling window (>= epochs retains every epoch)";
  auto pinball = [](std::vector<double> levels) {
    return [levels](C& c) {
      c.regression_loss = RegressionLoss{RegressionLoss::Kind::Pinball, 0};
      c.quantile_levels = levels;
    };
  };
  auto beta = [](double b) {
    return [b](C& c) { c.regression_loss = RegressionLoss{RegressionLoss::Kind::BetaNll, b}; };
  };
  struct Case {
    std::string name;
    std::function<void(C&)> change;
    std::string expected;  // empty: admitted
  };
  const Case cases[] = {
      {"admitted", [](C&) {}, ""},
      {"rank 0", [](C& c) { c.lora_rank = 0; }, "lora_rank must be > 0"},
      {"warmup 1", [](C& c) { c.warmup = Warmup::of_fraction(1.0); },
       "warmup fraction must be in [0, 1), got 1"},
      {"warmup -0.5", [](C& c) { c.warmup = Warmup::of_fraction(-0.5); },
       "warmup fraction must be in [0, 1), got -0.5"},
      {"warmup NaN", [](C& c) { c.warmup = Warmup::of_fraction(kNaN); },
       "warmup fraction must be in [0, 1), got NaN"},
      {"warmup steps unchecked", [](C& c) { c.warmup = Warmup::of_steps(1u << 30); }, ""},
      {"alpha 0", [](C& c) { c.lora_alpha = 0; }, "lora_alpha must be > 0"},
      {"alpha NaN", [](C& c) { c.lora_alpha = kNaN; }, "lora_alpha must be > 0"},
      {"dropout 1", [](C& c) { c.lora_dropout = 1.0; }, "lora_dropout must be in [0.0, 1.0)"},
      {"dropout NaN", [](C& c) { c.lora_dropout = kNaN; }, "lora_dropout must be in [0.0, 1.0)"},
      {"lr 0", [](C& c) { c.learning_rate = 0; }, "learning_rate must be > 0"},
      {"epochs 0", [](C& c) { c.epochs = 0; }, "epochs must be > 0"},
      {"batch 0", [](C& c) { c.batch_size = 0; }, "batch_size must be > 0"},
      {"accumulation 0", [](C& c) { c.gradient_accumulation_steps = 0; },
       "gradient_accumulation_steps must be > 0"},
      {"grad norm inf", [](C& c) { c.max_grad_norm = kInf; },
       "max_grad_norm must be finite, got inf"},
      {"grad norm -inf", [](C& c) { c.max_grad_norm = -kInf; },
       "max_grad_norm must be finite, got -inf"},
      {"grad norm NaN", [](C& c) { c.max_grad_norm = kNaN; },
       "max_grad_norm must be finite, got NaN"},
      {"validation 1", [](C& c) { c.validation_fraction = 1; },
       "validation_fraction must be in [0.0, 1.0)"},
      {"patience 0", [](C& c) { c.early_stopping_patience = 0; },
       "early_stopping_patience must be > 0"},
      {"no split for val_loss", [](C& c) { c.validation_fraction = 0; }, kValLoss},
      {"no split for train_loss",
       [](C& c) {
         c.validation_fraction = 0;
         c.early_stopping_metric = EarlyStoppingMetric::TrainLoss;
       },
       ""},
      {"mining k 0",
       [](C& c) {
         c.hard_negatives = {true, 0, 1, 0};
       },
       "hard_negatives.k must be > 0 when mining is enabled"},
      {"mining refresh 0",
       [](C& c) {
         c.hard_negatives = {true, 1, 0, 0};
       },
       "hard_negatives.refresh_every must be > 0 when mining is enabled"},
      {"no mining, zeros unchecked",
       [](C& c) {
         c.hard_negatives = {false, 0, 0, 0};
       },
       ""},
      {"matryoshka 0",
       [](C& c) {
         c.matryoshka_dims = {64, 0, 32};
       },
       "matryoshka_dims entries must all be > 0"},
      {"matryoshka before pinball",
       [&](C& c) {
         pinball({0.9, 0.1})(c);
         c.matryoshka_dims = {64, 0};
       },
       "matryoshka_dims entries must all be > 0"},
      {"beta 0 and 1 allowed", beta(1.0), ""},
      {"beta above 1", beta(1.5), "regression_loss BetaNll beta must be in [0.0, 1.0]"},
      {"beta NaN", beta(kNaN), "regression_loss BetaNll beta must be in [0.0, 1.0]"},
      {"pinball no levels", pinball({}),
       "Pinball regression loss requires at least one quantile level"},
      {"pinball 0.0", pinball({0.0, 0.5}), "quantile_levels must lie strictly in (0, 1)"},
      {"pinball NaN", pinball({0.5, kNaN}), "quantile_levels must lie strictly in (0, 1)"},
      {"pinball equal", pinball({0.5, 0.5}), "quantile_levels must be strictly ascending"},
      {"pinball descending", pinball({0.9, 0.1}), "quantile_levels must be strictly ascending"},
      {"pinball ascending", pinball({0.1, 0.5, 0.9}), ""},
      {"levels of another loss unchecked",
       [](C& c) {
         c.regression_loss = RegressionLoss{RegressionLoss::Kind::Crps, 0};
         c.quantile_levels = {0.9, kNaN};
       },
       ""},
      {"keep 0", [](C& c) { c.keep_last_n_checkpoints = 0; }, kKeepZero},
      {"keep 1", [](C& c) { c.keep_last_n_checkpoints = 1; }, ""},
      {"first broken rule wins",
       [](C& c) {
         c.epochs = 0;
         c.lora_alpha = 0;
       },
       "lora_alpha must be > 0"},
  };
  for (const auto& c : cases) {
    FineTuneConfig config = admitted();
    c.change(config);
    expect_refusal(config.validate(), c.expected, c.name);
  }
  EXPECT_EQ(kValLoss.size(), 181u);
  EXPECT_EQ(kKeepZero.size(), 212u);
}

TEST(FineTuneConfigListChecks, NeighboursAndZeros) {
  EXPECT_FALSE(has_non_ascending_pair({}));
  EXPECT_FALSE(has_non_ascending_pair({0.5}));
  EXPECT_FALSE(has_non_ascending_pair({0.1, 0.5, 0.9}));
  EXPECT_TRUE(has_non_ascending_pair({0.5, 0.5}));
  EXPECT_TRUE(has_non_ascending_pair({0.9, 0.1}));
  EXPECT_TRUE(has_non_ascending_pair({0.1, 0.9, 0.5}));
  EXPECT_FALSE(has_non_ascending_pair({0.5, kNaN}));
  EXPECT_FALSE(has_non_ascending_pair({kNaN, 0.5}));
  EXPECT_FALSE(has_non_ascending_pair({0.3, kNaN, 0.2}));
  EXPECT_FALSE(has_zero_entry({}));
  EXPECT_FALSE(has_zero_entry({768, 256, 64}));
  EXPECT_FALSE(has_zero_entry({64, 64, 768}));
  EXPECT_TRUE(has_zero_entry({0}));
  EXPECT_TRUE(has_zero_entry({64, 0, 32}));
  EXPECT_TRUE(has_zero_entry({0, 768}));
}

GraphSampleConfig sampling() {
  GraphSampleConfig s;
  s.walk_length = 3;
  s.walks_per_node = 2;
  s.return_p = 1;
  s.in_out_q = 1;
  s.hard_negatives = 1;
  s.exclude_hops = 1;
  s.min_negatives = 1;
  return s;
}

TEST(GraphSampleConfigValidate, RulesInOrderAndTheFineTuneNegativeCount) {
  using S = GraphSampleConfig;
  struct Case {
    std::string name;
    std::function<void(S&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"admitted", [](S&) {}, ""},
      {"walk 0", [](S& s) { s.walk_length = 0; }, "graph walk_length must be >= 1"},
      {"walks 0",
       [](S& s) {
         s.walks_per_node = 0;
         s.return_p = 0;
       },
       "graph walks_per_node must be >= 1"},
      {"p subnormal", [](S& s) { s.return_p = 1e-300; }, ""},
      {"p 0", [](S& s) { s.return_p = 0; }, "graph return_p must be > 0 and finite (was 0)"},
      {"p -1", [](S& s) { s.return_p = -1; }, "graph return_p must be > 0 and finite (was -1)"},
      {"p NaN", [](S& s) { s.return_p = kNaN; }, "graph return_p must be > 0 and finite (was NaN)"},
      {"p inf", [](S& s) { s.return_p = kInf; }, "graph return_p must be > 0 and finite (was inf)"},
      {"q 0.", [](S& s) { s.in_out_q = -0.5; }, "graph in_out_q must be > 0 and finite (was -0.5)"},
      {"hops 0", [](S& s) { s.exclude_hops = 0; },
       "graph exclude_hops must be >= 1 (the false-negative guard)"},
      {"negatives 0", [](S& s) { s.min_negatives = 0; },
       "graph min_negatives must be >= 1 (collapse guard)"},
  };
  for (const auto& c : cases) {
    S s = sampling();
    c.change(s);
    expect_refusal(s.validate(), c.expected, c.name);
    expect_refusal(s.for_fine_tune(), c.expected, c.name + " (fine-tune)");
  }
  S two = sampling();
  two.hard_negatives = 2;
  EXPECT_TRUE(two.validate().has_value());
  expect_refusal(two.for_fine_tune(),
                 "graph hard_negatives must be 0 or 1 for a fine-tune (was 2): a training row "
                 "carries one explicit hard negative beside its in-batch negatives",
                 "two negatives");
}

ContextPredictorTrainConfig predictor() {
  ContextPredictorTrainConfig c;
  c.context_k = 8;
  c.hidden_dim = 64;
  c.num_heads = 4;
  c.epochs = 2;
  c.test_task_fraction = 0.2;
  c.min_task_count = 2;
  return c;
}

TEST(ContextPredictorTrainConfigValidate, RulesInOrder) {
  using P = ContextPredictorTrainConfig;
  auto levels = [](std::vector<double> l) { return [l](P& p) { p.head = QuantileHead{l}; }; };
  struct Case {
    std::string name;
    std::function<void(P&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"gaussian", [](P&) {}, ""},
      {"quantiles", levels({0.1, 0.5, 0.9}), ""},
      {"no levels", levels({}), "Quantile head requires at least one level"},
      {"equal", levels({0.5, 0.5}), "Quantile levels must be strictly ascending"},
      {"descending", levels({0.9, 0.1}), "Quantile levels must be strictly ascending"},
      {"zero", levels({0.0, 0.5}), "Quantile levels must lie strictly in (0, 1)"},
      {"one", levels({0.5, 1.0}), "Quantile levels must lie strictly in (0, 1)"},
      {"range before order", levels({1.5, 0.2}), "Quantile levels must lie strictly in (0, 1)"},
      {"NaN", levels({kNaN}), "Quantile levels must lie strictly in (0, 1)"},
      {"context before epochs",
       [](P& p) {
         p.context_k = 0;
         p.epochs = 0;
       },
       "context_k must be at least 1"},
      {"epochs", [](P& p) { p.epochs = 0; }, "epochs must be at least 1"},
      {"fraction 1", [](P& p) { p.test_task_fraction = 1.0; },
       "test_task_fraction must lie strictly in (0, 1)"},
      {"fraction NaN", [](P& p) { p.test_task_fraction = kNaN; },
       "test_task_fraction must lie strictly in (0, 1)"},
      {"fraction 0.999", [](P& p) { p.test_task_fraction = 0.999; }, ""},
      {"one task", [](P& p) { p.min_task_count = 1; },
       "min_task_count must be at least 2 (one task each for train and test)"},
      {"Cnp heads unchecked", [](P& p) { p.num_heads = 0; }, ""},
      {"AttnCnp 3 of 64",
       [](P& p) {
         p.architecture = ContextPredictorArchitecture::AttnCnp;
         p.num_heads = 3;
       },
       "num_heads (3) must be non-zero and divide hidden_dim (64)"},
      {"Tnp 0 heads",
       [](P& p) {
         p.architecture = ContextPredictorArchitecture::Tnp;
         p.num_heads = 0;
       },
       "num_heads (0) must be non-zero and divide hidden_dim (64)"},
      {"Tnp 4 of 64", [](P& p) { p.architecture = ContextPredictorArchitecture::Tnp; }, ""},
  };
  for (const auto& c : cases) {
    P p = predictor();
    c.change(p);
    expect_refusal(p.validate(), c.expected, c.name);
  }
}

TEST(PredictorHead, StoredFormsAndTheirRefusals) {
  struct Case {
    std::string text;
    std::string expected;  // empty: read
  };
  const Case cases[] = {
      {R"({"kind":"gaussian"})", ""},
      {R"({"kind":"quantile","levels":[0.1,0.5,0.9]})", ""},
      {R"({"kind":"Gaussian"})",
       "context predictor config: head form is neither gaussian nor quantile"},
      {R"({"levels":[]})", "context predictor config: head form is neither gaussian nor quantile"},
      {R"({"kind":1})", "context predictor config: head form is neither gaussian nor quantile"},
      {R"([])", "context predictor config: head form is neither gaussian nor quantile"},
      {R"({"kind":"quantile"})", "context predictor config: quantile head missing levels"},
      {R"({"kind":"quantile","levels":{}})",
       "context predictor config: quantile head missing levels"},
      {R"({"kind":"quantile","levels":["0.5"]})",
       "context predictor config: quantile level is not a number"},
      {R"({"kind":"quantile","levels":[]})",
       "quantile distribution head requires at least one level"},
      {R"({"kind":"quantile","levels":[0,0.5]})", "quantile levels must lie strictly in (0, 1)"},
      {R"({"kind":"quantile","levels":[0.5,0.5]})", "quantile levels must be strictly ascending"},
  };
  for (const auto& c : cases) {
    auto value = store::json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    auto head = parse_predictor_head(*value);
    if (c.expected.empty()) {
      EXPECT_TRUE(head.has_value()) << c.text << ": " << head.error().display();
      continue;
    }
    ASSERT_FALSE(head.has_value()) << c.text;
    EXPECT_EQ(head.error().kind(), TavroError::Kind::Inference) << c.text;
    EXPECT_EQ(head.error().display(), "Inference error: " + c.expected) << c.text;
  }
  auto q = parse_predictor_head(*store::json::parse(R"({"kind":"quantile","levels":[0.25,1e-1]})"));
  ASSERT_FALSE(q.has_value());  // 0.25 then 0.1: descending
  auto ok =
      parse_predictor_head(*store::json::parse(R"({"levels":[0.25,0.75],"kind":"quantile"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<QuantileHead>(*ok).levels, (std::vector<double>{0.25, 0.75}));
}

TEST(QuantileLevelCheck, StopsAtTheFirstNonNumber) {
  auto list = store::json::parse(R"([0.1,"0.5",0.9])");
  ASSERT_TRUE(list.has_value());
  auto got = check_quantile_levels(list->items);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "Inference error: context predictor config: quantile level is not a number");
  auto numbers = store::json::parse(R"([1,0.5,-2])");
  auto read = check_quantile_levels(numbers->items);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<double>{1.0, 0.5, -2.0}));
  EXPECT_TRUE(check_quantile_levels({})->empty());
}

}  // namespace
}  // namespace tavro::job

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ai/fine_tune/state/run_records.h"

namespace tavro::fine_tune {
namespace {

constexpr std::string_view kExample =
    R"({"schema_version":3,"last_completed_epoch":0,"global_step":4,"step_t":4,"seed":42,)"
    R"("scaler":null,"dropout_positions":{"0":{}},"history":{"train_loss_curve":[[0,0.5]],)"
    R"("val_loss_curve":[],"epoch_walls":[{"epoch":0,"run_s":1.5,"steps_s":1.25,)"
    R"("step_walls":[0.25,0.25,0.25,0.5],"validation_s":0.0,"checkpoint_s":0.0}],)"
    R"("best":[0,0.5],"patience":0}})";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ResumeState, TheExampleIsRewrittenByteForByte) {
  auto state = ResumeState::deserialize(kExample);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->schema_version, 3u);
  EXPECT_EQ(state->global_step, 4u);
  EXPECT_EQ(state->seed, 42u);
  EXPECT_FALSE(state->scaler.has_value());
  ASSERT_TRUE(state->history.best.has_value());
  EXPECT_EQ(state->history.best->loss, 0.5);
  EXPECT_EQ(state->history.epoch_walls.at(0).step_walls.size(), 4u);
  EXPECT_EQ(state->serialize(), kExample);

  ResumeState written = *state;
  written.scaler = std::pair{0.5, 2.0};
  written.dropout_positions = {{0, {{"encoder.layer.0.attention.dropout", 17}}}, {1, {}}};
  const std::string text = written.serialize();
  EXPECT_NE(text.find(R"("scaler":[0.5,2.0])"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("dropout_positions":{"0":{"encoder.layer.0.attention.dropout":17},"1":{}})"),
      std::string::npos)
      << text;
  auto back = ResumeState::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->scaler, written.scaler);
  EXPECT_EQ(back->dropout_positions, written.dropout_positions);
}

TEST(ResumeState, ReadingRules) {
  const std::string example(kExample);
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // empty: read
  };
  const Case cases[] = {
      {"no version", replaced(example, R"("schema_version":3,)", ""), ""},
      {"version 7", replaced(example, R"("schema_version":3)", R"("schema_version":7)"), ""},
      {"extra key", replaced(example, R"("seed":42,)", R"("seed":42,"later":[1,{}],)"), ""},
      {"no seed", replaced(example, R"("seed":42,)", ""), "missing field `seed`"},
      {"seed twice", replaced(example, R"("seed":42,)", R"("seed":42,"seed":42,)"),
       "duplicate field `seed`"},
      {"history as an array",
       example.substr(0, example.find(R"("history":)")) +
           R"("history":[[[0,0.5]],[],[{"epoch":0,"run_s":1.5,"steps_s":1.25,"step_walls":[],)"
           R"("validation_s":0.0,"checkpoint_s":0.0}],[0,0.5],0]})",
       ""},
      {"short history", replaced(example, R"("history":{)", R"("history":[[],[],[],null],"x":{)"),
       "invalid length 4, expected struct RunHistory with 5 elements"},
      {"rank not a number", replaced(example, R"({"0":{}})", R"({"zero":{}})"), "u32 rank"},
      {"wall time null", replaced(example, R"("run_s":1.5)", R"("run_s":null)"),
       "invalid type: unit value, expected f64"},
      {"scaler half null", replaced(example, R"("scaler":null)", R"("scaler":[null,1])"),
       "invalid type: unit value, expected f64"},
      {"trailing", example + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = ResumeState::deserialize(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error() << "\n" << c.text;
      if (got) {
        EXPECT_EQ(got->history.patience, 0u) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().find(c.refusal), std::string::npos) << c.name << ": " << got.error();
  }
  EXPECT_EQ(
      ResumeState::deserialize(replaced(example, R"("schema_version":3,)", ""))->schema_version,
      0u);
  EXPECT_EQ(
      ResumeState::deserialize(replaced(example, R"("schema_version":3)", R"("schema_version":7)"))
          ->schema_version,
      7u);
}

TEST(ResumeState, AnArrayHistoryReadsLikeTheObject) {
  auto object = RunHistory::deserialize(
      R"({"train_loss_curve":[[0,0.5]],"val_loss_curve":[[0,0.75]],"epoch_walls":[],"best":[0,0.75],"patience":2})");
  auto array = RunHistory::deserialize(R"([[[0,0.5]],[[0,0.75]],[],[0,0.75],2])");
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->val_loss_curve, object->val_loss_curve);
  EXPECT_EQ(array->best, object->best);
  EXPECT_EQ(array->patience, 2u);
  auto too_many = RunHistory::deserialize(R"([[],[],[],null,2,3])");
  EXPECT_FALSE(too_many.has_value());
  auto walls = EpochWall::deserialize_list(R"([[1,2,3,[0.5],4,5]])");
  ASSERT_TRUE(walls.has_value()) << walls.error();
  EXPECT_EQ(walls->at(0).checkpoint_s, 5.0);
}

TEST(RunHistory, DivergedLossesAreWrittenNullAndReadBackAsNaN) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  ResumeState state;
  state.history.train_loss_curve = {{0, kNaN}};
  state.history.val_loss_curve = {{0, std::numeric_limits<double>::infinity()}};
  state.history.best = LossPoint{0, kNaN};
  state.history.epoch_walls = {{0, 1.0, 0.5, {}, 0.0, 0.0}};
  const std::string text = state.serialize();
  EXPECT_NE(text.find(R"("train_loss_curve":[[0,null]],"val_loss_curve":[[0,null]])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("step_walls":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("best":[0,null])"), std::string::npos);
  auto back = ResumeState::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(std::isnan(back->history.train_loss_curve[0].loss));
  EXPECT_TRUE(std::isnan(back->history.val_loss_curve[0].loss));
  EXPECT_TRUE(std::isnan(back->history.best->loss));
  auto val = RunHistory::deserialize(
      R"({"train_loss_curve":[],"val_loss_curve":[[1,null]],"epoch_walls":[],"patience":0})");
  ASSERT_TRUE(val.has_value()) << val.error();
  EXPECT_TRUE(std::isnan(val->val_loss_curve.at(0).loss));
  EXPECT_FALSE(val->best.has_value());
}

TEST(RunHistory, BeforeTheFirstEpoch) {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  write_run_history(w, RunHistory{});
  EXPECT_EQ(
      w.take(),
      R"({"train_loss_curve":[],"val_loss_curve":[],"epoch_walls":[],"best":null,"patience":0})");
  EXPECT_EQ(
      epoch_walls_to_json({{2, 1e16, 1e-6, {0.00001}, -0.0, 0.1}}),
      R"([{"epoch":2,"run_s":1e+16,"steps_s":1e-6,"step_walls":[0.00001],"validation_s":-0.0,"checkpoint_s":0.1}])");
}

TEST(TargetScaler, BothFormsAndTheirRefusals) {
  auto pair = TargetScaler::deserialize(*store::json::parse("[0.5, 2]"));
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(*pair, (TargetScaler{0.5, 2.0}));
  auto object = TargetScaler::deserialize(*store::json::parse(R"({"std":3,"mean":-1,"x":0})"));
  EXPECT_EQ(*object, (TargetScaler{-1.0, 3.0}));
  auto half = TargetScaler::deserialize(*store::json::parse(R"({"mean":0.5})"));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error(), "missing field `std`");
  auto text = TargetScaler::deserialize(*store::json::parse(R"("0.5")"));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("struct TargetScaler"), std::string::npos) << text.error();
}

}  // namespace
}  // namespace tavro::fine_tune

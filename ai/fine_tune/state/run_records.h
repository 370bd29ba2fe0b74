#pragma once

// The records that carry a training run across attempts of one job:
// `resume_state.json` (ResumeState, with its RunHistory and EpochWall list)
// and the regression target scaler. Written compact, members in declared
// order, by the training state writer; read with the rules every reader of
// these records follows: an object (members in any order, unknown keys
// skipped, a repeated key refused, a missing required key named) or an array
// of the members in declared order.
//
// A diverged loss is a fact of the run and is written as null. Reading it
// back as NaN, rather than refusing the whole state, keeps one diverged
// validation from failing every later attempt: the curve losses and `best`
// read null as NaN. Every other float still refuses null.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store/manifest/json_read.h"
#include "db/store/manifest/json_write.h"

namespace tavro::fine_tune {

// A reader's refusal, as the resume step embeds it in its own failure.
using RecordRefusal = std::string;
template <typename T>
using RecordRead = std::expected<T, RecordRefusal>;

struct TargetScaler {
  double mean = 0;
  double std = 1;
  // From an already parsed value: an object {"mean", "std"} or [mean, std].
  static RecordRead<TargetScaler> deserialize(const store::json::Value& value);
  bool operator==(const TargetScaler&) const = default;
};

struct EpochWall {
  std::uint64_t epoch = 0;
  double run_s = 0;
  double steps_s = 0;
  std::vector<double> step_walls;
  double validation_s = 0;
  double checkpoint_s = 0;
  static RecordRead<std::vector<EpochWall>> deserialize_list(std::string_view text);
  bool operator==(const EpochWall&) const = default;
};

// [epoch, loss]
struct LossPoint {
  std::uint64_t epoch = 0;
  double loss = 0;
  bool operator==(const LossPoint&) const = default;
};

struct RunHistory {
  std::vector<LossPoint> train_loss_curve;
  std::vector<LossPoint> val_loss_curve;
  std::vector<EpochWall> epoch_walls;
  std::optional<LossPoint> best;
  std::uint64_t patience = 0;
  static RecordRead<RunHistory> deserialize(std::string_view text);
};

struct ResumeState {
  static constexpr std::uint32_t kSchemaVersion = 3;
  // What was read; a missing member reads 0. The writer always writes 3.
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t last_completed_epoch = 0;
  std::uint64_t global_step = 0;
  std::uint64_t step_t = 0;
  std::uint64_t seed = 0;
  std::optional<std::pair<double, double>> scaler;  // (mean, std)
  // Per gang rank: dropout key ("<layer>.dropout") to stream position.
  std::map<std::uint32_t, std::map<std::string, std::uint64_t>> dropout_positions;
  RunHistory history;

  // The compact bytes of resume_state.json.
  std::string serialize() const;
  static RecordRead<ResumeState> deserialize(std::string_view text);
};

// The history object and the walls list where the writer stands.
void write_run_history(store::JsonWriter& w, const RunHistory& history);
void write_epoch_walls(store::JsonWriter& w, const std::vector<EpochWall>& walls);
// The walls as the run's metrics carry them (compact text).
std::string epoch_walls_to_json(const std::vector<EpochWall>& walls);

}  // namespace tavro::fine_tune

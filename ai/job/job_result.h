#pragma once

// What a finished job produced: the JSON text of a jobs row's result column,
// tagged by "kind": a result table (the inline kinds) or a published model
// artifact (the training kinds), and whether the output was computed by this
// job or taken over from an earlier identical one.
//
// The writer follows the job spec's conventions (compact, declared
// order, absent optional values as null). The reader differs in one rule:
// members it does not know are skipped, so a result written by a later
// version still reads.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/job/record_error.h"

namespace tavro::job {

// What a reused output was: a table or a model, by name.
struct ReuseTarget {
  enum class Kind : std::uint8_t { Table, Model };
  Kind kind = Kind::Table;
  std::string name;
  bool operator==(const ReuseTarget&) const = default;
};
inline constexpr std::array<std::string_view, 2> kReuseTargetNames = {"table", "model"};

// Computed by this job, or reused (with what was taken over).
struct CacheOutcome {
  std::optional<ReuseTarget> reused;  // none: computed
  static CacheOutcome computed() { return {}; }
  static CacheOutcome reused_table(std::string table) {
    return {ReuseTarget{ReuseTarget::Kind::Table, std::move(table)}};
  }
  static CacheOutcome reused_model(std::string model) {
    return {ReuseTarget{ReuseTarget::Kind::Model, std::move(model)}};
  }
  bool operator==(const CacheOutcome&) const = default;
};

struct ModelResult {
  std::string model_id;
  std::string artifact_path;           // where the model artifact was published
  std::optional<std::string> metrics;  // the run's metrics as text
  CacheOutcome cache_outcome;
  bool operator==(const ModelResult&) const = default;
};

struct TableResult {
  std::string table;  // the name of the result table
  CacheOutcome cache_outcome;
  bool operator==(const TableResult&) const = default;
};

inline constexpr std::array<std::string_view, 2> kJobResultKindNames = {"model", "table"};

struct JobResult {
  std::variant<ModelResult, TableResult> value;

  std::string to_json() const;
  static std::expected<JobResult, RecordError> from_json(std::string_view text);

  bool operator==(const JobResult&) const = default;
};

}  // namespace tavro::job

#pragma once

// Materialising a training set: rows reduced to a projection, in one fixed
// order, written as a result table of kind training_set. Before building it
// the derivation asks the reusable-table lookup for a ready training set of
// the same definition and inputs whose object still exists, and returns that
// one instead. An empty result never leaves a table behind.
//
// Two derivations of one definition running at once both miss the lookup
// and both build; nothing here serialises them.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/store/result_store.h"

namespace tavro::store {

// Record batches already in memory, in the order they are to be kept.
struct DerivationBatches {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> batches;
};
using DerivationSource = std::variant<DerivationBatches>;

struct TrainingSetDerivation {
  ProducingDescriptor descriptor;  // the training_set variant
  std::vector<InputAnchor> input_anchors;
  std::string table_name;
  std::vector<std::string> columns;
  DerivationSource source;
  config::ModelTask task = config::ModelTask::TextEmbedding;
};

struct DerivedTrainingSet {
  struct Reused {
    std::string table;
  };
  struct Built {};
  catalog::ResultTableRow row;
  std::variant<Reused, Built> outcome;
  std::string definition_hash;
  std::vector<std::string> columns;
};

// The environment a derivation records: no device, no models.
MaterializationEnv training_set_env();

// Schema errors for an empty projection, a blank name or a name projected
// twice, naming the table.
[[nodiscard]] Status check_training_projection(std::string_view table,
                                               const std::vector<std::string>& columns);

[[nodiscard]] Result<DerivedTrainingSet> derive_training_set(const ResultStore& store,
                                                             TrainingSetDerivation request);

}  // namespace tavro::store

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
#include "platform/engine/engine.h"

namespace tavro::store {

// A query: its rows are projected to the columns and sorted by them, each
// ascending with nulls first, whatever order the query gives.
struct DerivationSql {
  std::string statement;
};
// Record batches already in memory, in the order they are to be kept.
struct DerivationBatches {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> batches;
};
using DerivationSource = std::variant<DerivationSql, DerivationBatches>;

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

// The query of an Sql source as it is run: one SELECT of the projected
// columns over the statement, ordered by them.
std::string training_set_query(std::string_view statement, const std::vector<std::string>& columns);

// An Sql source runs on `conn` through the statement road, under the
// connection's own tenant and gate; the connection's settings are left as
// they are. The reused or built table is registered with the engine.
[[nodiscard]] Result<DerivedTrainingSet> derive_training_set(
    const std::shared_ptr<const ResultStore>& store, engine::Connection& conn,
    TrainingSetDerivation request);

}  // namespace tavro::store

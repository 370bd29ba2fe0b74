#pragma once

// What one job is to do, completely: the JSON text of a jobs row's spec
// column, tagged by "kind" (also the row's kind column). Written when the row
// is created, read back by every party that runs the job, so the member
// names, their order, the value names and the rules for absent members are a
// stored format: a reader accepts everything the writer produces and the
// writer produces exactly one text per record.
//
// Reading is strict: a member that is not a field, a field given twice, a
// required field missing, a value of the wrong JSON type, an integer beyond
// its field's width and anything after the value are refused with the
// reader's message and the path of the bad value. Writing refuses a
// non-finite float (its null would not read back), so no row is ever written
// with a spec that cannot be read.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/job/graph_requests.h"
#include "ai/job/record_error.h"
#include "ai/job/spec_values.h"
#include "ai/job/training_config.h"
#include "base/tavro_error.h"
#include "db/config/model_task.h"

namespace tavro::job {

using config::ModelTask;

struct FineTune {
  std::string source;  // the registered source holding the training rows
  std::vector<std::string> columns;
  FineTuneMethod method = FineTuneMethod::Lora;
  ModelTask task = ModelTask::TextEmbedding;
  TrainingCommon common;
  bool operator==(const FineTune&) const = default;
};

struct GraphFineTune {
  GraphFineTuneSources sources;
  GraphSampleConfig sample_config;
  TrainingCommon common;
  bool operator==(const GraphFineTune&) const = default;
};

struct ContextPredictor {
  std::string source;
  ContextPredictorTrainConfig predictor_spec;
  bool operator==(const ContextPredictor&) const = default;
};

// The parameters of a neighbour-graph build; every member has a default.
struct BuildNeighborGraph {
  std::uint64_t k = 10;
  std::optional<float> min_similarity;
  bool mutual = false;
  bool self_exclude = true;
  bool exact = false;
  std::uint64_t exact_max_rows = 50000;  // the ceiling of an exact build
  bool resolve_keys = true;
  bool operator==(const BuildNeighborGraph&) const = default;
};

struct NeighborGraph {
  std::string source_id;
  std::optional<std::string> embedding_table;
  BuildNeighborGraph params;
  CachePolicy cache = CachePolicy::Use;
  bool operator==(const NeighborGraph&) const = default;
};

struct Propagate {
  PropagateRequest request;
  CachePolicy cache = CachePolicy::Use;
  bool operator==(const Propagate&) const = default;
};

struct GraphStructure {
  StructureRequest request;
  CachePolicy cache = CachePolicy::Use;
  bool operator==(const GraphStructure&) const = default;
};

struct AsofJoin {
  std::string spine;  // name of the spine table
  std::string facts;  // name of the facts table
  AsofJoinSpec spec;
  bool operator==(const AsofJoin&) const = default;
};

struct BuildLexicalIndex {
  std::vector<std::string> columns;  // the text columns to index
  std::string key_column;
  LexicalAnalyzer analyzer = LexicalAnalyzer::English;
  bool operator==(const BuildLexicalIndex&) const = default;
};

struct LexicalIndex {
  std::string source_id;
  BuildLexicalIndex params;
  bool operator==(const LexicalIndex&) const = default;
};

// An embedding job's request; its members stand directly in the job object.
struct EmbeddingRequest {
  std::string source_id;
  std::string model_id;
  std::vector<std::string> columns;
  std::string key_column;
  Modality modality = Modality::Text;
  std::optional<std::uint64_t> dimensions;  // the requested output width
  CachePolicy cache = CachePolicy::Use;
  bool operator==(const EmbeddingRequest&) const = default;
};

struct Infer {
  std::string source_id;
  std::string model_id;
  ModelTask task = ModelTask::TextEmbedding;
  std::vector<std::string> content_columns;
  std::string key_column;
  CachePolicy cache = CachePolicy::Use;
  bool operator==(const Infer&) const = default;
};

// The job kinds in declared order: the order of the reader's messages and of
// the worker's list of known kinds.
inline constexpr std::array<std::string_view, 10> kJobKindNames = {
    "fine_tune",       "graph_fine_tune", "context_predictor", "neighbor_graph", "propagate",
    "graph_structure", "asof_join",       "lexical_index",     "embedding",      "infer"};

// The three kinds that train a model; never run inline.
struct TrainingSpec {
  std::variant<FineTune, GraphFineTune, ContextPredictor> value;
  std::string_view kind() const;
  bool operator==(const TrainingSpec&) const = default;
};

// The seven kinds that produce a result table.
struct ComputeSpec {
  std::variant<NeighborGraph, Propagate, GraphStructure, AsofJoin, LexicalIndex, EmbeddingRequest,
               Infer>
      value;
  std::string_view kind() const;
  // The canonical text of the model an embedding or infer job reads
  // (ModelSource::display of its model_id); none for the other kinds.
  std::optional<std::string> model_source() const;
  bool operator==(const ComputeSpec&) const = default;
};

struct JobSpec {
  using Alternative =
      std::variant<FineTune, GraphFineTune, ContextPredictor, NeighborGraph, Propagate,
                   GraphStructure, AsofJoin, LexicalIndex, EmbeddingRequest, Infer>;
  Alternative value;

  static JobSpec of(TrainingSpec spec);
  static JobSpec of(ComputeSpec spec);

  // The kind tag: "fine_tune" ... "infer"; what the row's kind column holds.
  std::string_view kind() const;
  // Copies of the training or compute part; none for the other part's kinds.
  std::optional<TrainingSpec> training_spec() const;
  std::optional<ComputeSpec> compute_spec() const;

  // The compact stored text, or a Config error naming the first non-finite
  // float ("common.config.learning_rate must be finite, got NaN").
  [[nodiscard]] Result<std::string> to_json() const;
  // The record of a stored text; "kind" may stand anywhere among the members,
  // and the array form (the tag, then the fields in order) is read too.
  static std::expected<JobSpec, RecordError> from_json(std::string_view text);

  bool operator==(const JobSpec&) const = default;
};

}  // namespace tavro::job

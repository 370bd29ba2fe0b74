#pragma once

// What produced a result table or version: the producing descriptor, written
// into version and materialization manifests, read back from them, and turned
// into the JSON value tree whose canonical text feeds definition hashes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/config/config.h"
#include "db/store/manifest/json_read.h"
#include "db/store/manifest/json_write.h"

namespace tavro::store {

using config::ModelTask;
using config::StoragePrecision;

enum class LexicalAnalyzer : std::uint8_t { English, Raw };
enum class AsofDirection : std::uint8_t { Backward, Forward, Nearest };
enum class AsofBoundary : std::uint8_t { Inclusive, Exclusive };
enum class RefreshDeletes : std::uint8_t { Tombstone, Retain };
enum class EdgeDirection : std::uint8_t { Out, In, Undirected };
enum class EdgeWeighting : std::uint8_t { Uniform, DegreeNormalized, EdgeSimilarity };
enum class ContextAggregator : std::uint8_t { Mean, Sum, Max };
enum class CandidateMerge : std::uint8_t { Union };

std::string_view as_str(LexicalAnalyzer v);
std::string_view as_str(AsofDirection v);
std::string_view as_str(AsofBoundary v);
std::string_view as_str(RefreshDeletes v);
std::string_view as_str(EdgeDirection v);
std::string_view as_str(EdgeWeighting v);
std::string_view as_str(ContextAggregator v);
std::string_view as_str(CandidateMerge v);
std::string_view model_task_name(ModelTask v);
std::string_view storage_precision_name(StoragePrecision v);

// Reading an enumeration name found in a sidecar: exact match, or
// "unknown variant `{}`, expected ..." listing the names in order. Raw bytes
// are shown with invalid UTF-8 replaced by U+FFFD.
json::Read<LexicalAnalyzer> parse_lexical_analyzer(std::string_view name);
json::Read<StoragePrecision> parse_storage_precision_name(std::string_view name);
// "unknown model task '{}'; expected one of: text_embedding, ..."
json::Read<ModelTask> parse_model_task_name(std::string_view name);

// The match tolerance of an as-of join; the unit of a duration is the join's.
struct AsofTolerance {
  enum class Kind : std::uint8_t { Duration, Steps };
  Kind kind = Kind::Steps;
  std::int64_t value = 0;
  bool operator==(const AsofTolerance&) const = default;
};

struct PropagationOutput {
  struct Final {
    bool operator==(const Final&) const = default;
  };
  struct JumpingKnowledge {
    bool operator==(const JumpingKnowledge&) const = default;
  };
  struct WeightedSum {
    std::vector<std::uint64_t> weight_bits;  // double-precision bit patterns
    bool operator==(const WeightedSum&) const = default;
  };
  std::variant<Final, JumpingKnowledge, WeightedSum> value;
  bool operator==(const PropagationOutput&) const = default;
};

// Where a graph's edges come from.
struct EdgeSourceBinding {
  struct NeighborGraph {
    std::string table_name;
    bool operator==(const NeighborGraph&) const = default;
  };
  struct Registered {
    std::string source_id;
    std::string src_column;
    std::string dst_column;
    std::optional<std::string> type_column;
    std::optional<std::string> weight_column;
    std::optional<std::string> as_of_column;
    bool operator==(const Registered&) const = default;
  };
  std::variant<NeighborGraph, Registered> value;
  bool operator==(const EdgeSourceBinding&) const = default;
};

struct ContextEdgeGather {
  EdgeSourceBinding edge_source;
  std::uint64_t hops = 0;
  std::optional<std::uint64_t> fanout;
  EdgeDirection direction = EdgeDirection::Out;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<std::uint64_t> min_weight_bits;
  std::optional<std::string> as_of;
  bool operator==(const ContextEdgeGather&) const = default;
};

struct ContextCandidateSource {
  // No member initialisers: the first alternative must be default
  // constructible while the enclosing record is still incomplete.
  struct Ann {
    std::uint64_t k;
    bool operator==(const Ann&) const = default;
  };
  struct Edges {
    ContextEdgeGather gather;
    bool operator==(const Edges&) const = default;
  };
  struct Hybrid {
    std::uint64_t ann_k = 0;
    ContextEdgeGather gather;
    CandidateMerge merge = CandidateMerge::Union;
    bool operator==(const Hybrid&) const = default;
  };
  std::variant<Ann, Edges, Hybrid> value;
  bool operator==(const ContextCandidateSource&) const = default;
};

struct GraphTrainingSources {
  std::string node_source;
  std::string id_column;
  std::string text_column;
  EdgeSourceBinding edges;
  bool operator==(const GraphTrainingSources&) const = default;
};

struct GraphSampleFields {
  std::uint64_t seed = 0;
  std::uint64_t walk_length = 0;
  std::uint64_t walks_per_node = 0;
  std::uint64_t return_p_bits = 0;
  std::uint64_t in_out_q_bits = 0;
  std::uint64_t hard_negatives = 0;
  std::uint64_t exclude_hops = 0;
  bool operator==(const GraphSampleFields&) const = default;
};

struct ProducingDescriptor {
  struct Statement {
    std::string query;
    bool operator==(const Statement&) const = default;
  };
  struct LexicalIndex {
    std::string source_id;
    std::string key_column;
    std::vector<std::string> text_columns;
    LexicalAnalyzer analyzer = LexicalAnalyzer::English;
    bool operator==(const LexicalIndex&) const = default;
  };
  struct Inference {
    std::string model_id;
    ModelTask task = ModelTask::TextEmbedding;
    std::string source_id;
    std::vector<std::string> content_columns;
    std::string key_column;
    bool operator==(const Inference&) const = default;
  };
  struct Embedding {
    std::string model_id;
    ModelTask task = ModelTask::TextEmbedding;
    std::string source_id;
    std::vector<std::string> columns;
    std::string key_column;
    std::uint64_t dimensions = 0;
    bool operator==(const Embedding&) const = default;
  };
  struct NeighborGraph {
    std::string source_table;
    std::uint64_t k = 0;
    std::optional<std::uint32_t> min_similarity_bits;  // single precision
    bool mutual = false;
    bool self_exclude = false;
    bool exact = false;
    std::uint64_t exact_max_rows = 0;
    std::optional<StoragePrecision> index_storage_precision;
    bool operator==(const NeighborGraph&) const = default;
  };
  struct GraphPropagation {
    std::string source_table;
    EdgeSourceBinding edge_source;
    std::string kernel_id;
    EdgeDirection direction = EdgeDirection::Out;
    std::uint64_t hops = 0;
    std::uint64_t alpha_bits = 0;
    EdgeWeighting weighting = EdgeWeighting::Uniform;
    PropagationOutput output;
    std::uint64_t dimensions = 0;
    bool operator==(const GraphPropagation&) const = default;
  };
  struct GraphStructure {
    EdgeSourceBinding edge_source;
    std::string kernel_id;
    EdgeDirection direction = EdgeDirection::Out;
    EdgeWeighting weighting = EdgeWeighting::Uniform;
    std::uint64_t seed = 0;
    std::uint64_t dimensions = 0;
    std::uint64_t sparsity_bits = 0;
    std::uint64_t beta_bits = 0;
    std::vector<std::uint64_t> weight_bits;
    bool operator==(const GraphStructure&) const = default;
  };
  struct ContextSet {
    std::string encoder_id;
    std::string source_id;
    std::optional<std::string> embedding_table;
    ContextCandidateSource candidate_source;
    std::vector<std::string> value_columns;
    ContextAggregator aggregator = ContextAggregator::Mean;
    bool exclude_self = false;
    std::optional<std::string> split;
    std::uint64_t dimensions = 0;
    bool operator==(const ContextSet&) const = default;
  };
  struct AsofJoin {
    std::string spine;
    std::string facts;
    std::vector<std::string> spine_by;
    std::vector<std::string> facts_by;
    std::string spine_time;
    std::string facts_time;
    AsofDirection direction = AsofDirection::Backward;
    AsofBoundary boundary = AsofBoundary::Inclusive;
    std::optional<AsofTolerance> tolerance;
    std::optional<std::string> tie_break_column;
    std::vector<std::string> project;
    bool operator==(const AsofJoin&) const = default;
  };
  struct TrainingSet {
    std::string source;
    std::vector<std::string> columns;
    ModelTask task = ModelTask::TextEmbedding;
    std::string format;
    std::string order_rule;
    bool operator==(const TrainingSet&) const = default;
  };
  struct GraphTrainingSet {
    GraphTrainingSources sources;
    ModelTask task = ModelTask::TextEmbedding;
    std::string format;
    GraphSampleFields sample;
    std::string read_order_rule;
    bool operator==(const GraphTrainingSet&) const = default;
  };
  struct FineTune {
    std::string training_set_definition_hash;
    std::string training_set_artifact_digest;
    std::uint64_t training_set_row_count = 0;
    std::string spec_canonical;
    std::uint32_t spec_schema_version = 0;
    std::string base_model_id;
    std::uint32_t world_size = 0;
    std::string collective;
    std::uint32_t local_ranks = 0;
    bool operator==(const FineTune&) const = default;
  };
  struct External {
    std::string producer_id;
    std::map<std::string, std::string> params;
    bool operator==(const External&) const = default;
  };
  struct EmbeddingDelta {
    std::string model_id;
    ModelTask task = ModelTask::TextEmbedding;
    std::string source_id;
    std::vector<std::string> columns;
    std::string key_column;
    std::uint64_t dimensions = 0;
    std::int64_t parent_version = 0;
    std::string parent_identity;
    RefreshDeletes deletes = RefreshDeletes::Tombstone;
    bool operator==(const EmbeddingDelta&) const = default;
  };
  struct EmbeddingCompaction {
    std::string model_id;
    ModelTask task = ModelTask::TextEmbedding;
    std::string source_id;
    std::vector<std::string> columns;
    std::string key_column;
    std::uint64_t dimensions = 0;
    std::int64_t parent_version = 0;
    std::string parent_identity;
    bool operator==(const EmbeddingCompaction&) const = default;
  };

  using Variant =
      std::variant<Statement, LexicalIndex, Inference, Embedding, NeighborGraph, GraphPropagation,
                   GraphStructure, ContextSet, AsofJoin, TrainingSet, GraphTrainingSet, FineTune,
                   External, EmbeddingDelta, EmbeddingCompaction>;
  Variant value;

  // The tag written under "producer".
  std::string_view producer() const;

  // Reads a descriptor from a parsed value (the member `descriptor` of a
  // manifest); the error is the reading refusal.
  static json::Read<ProducingDescriptor> read_json(const json::Value& value);
  // Parses and reads a descriptor text.
  static json::Read<ProducingDescriptor> read_json(std::string_view text);

  // Appends the descriptor object where a member's value begins.
  void write_json(JsonWriter& writer) const;
  // The descriptor alone as a pretty document.
  std::string to_pretty_json() const;

  // The JSON value tree of the descriptor: members in written order, absent
  // optional members as null, non-negative integers as unsigned numbers. A
  // descriptor holding text that is not UTF-8 has no such tree: a JSON error.
  [[nodiscard]] Result<nlohmann::ordered_json> to_json_value() const;

  bool operator==(const ProducingDescriptor&) const = default;
};

// The descriptor as refusals show it: its compact JSON value, which names
// the producer; the producer tag alone when the value cannot be formed
// (text that is not UTF-8).
std::string descriptor_debug(const ProducingDescriptor& d);

// Readers of already-parsed content used while a tagged record is buffered.
// Each accepts the name as a string, a one-member object holding null or {},
// or the value's position as an unsigned integer.
enum class QuantizationKind : std::uint8_t {
  Q4_0,
  Q4_1,
  Q5_0,
  Q5_1,
  Q8_0,
  Q2k,
  Q3k,
  Q4k,
  Q5k,
  Q6k
};
std::string_view as_str(QuantizationKind v);
json::Read<QuantizationKind> read_quantization_kind(const json::Value& value);
json::Read<StoragePrecision> read_storage_precision(const json::Value& value);
// A one-member object "duration" or "steps" holding a signed 64-bit integer.
json::Read<AsofTolerance> read_asof_tolerance(const json::Value& value);

// Readers of the nested records, exposed for the records that embed them.
json::Read<EdgeSourceBinding> read_edge_source_binding(const json::Value& value);
json::Read<EdgeDirection> read_edge_direction(const json::Value& value);

}  // namespace tavro::store

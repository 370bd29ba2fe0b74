#pragma once

// One row of result_tables as every reader receives it, and the kind
// vocabulary of result tables. Decoding refuses what the rest of the system
// could not use (an unknown task, kind or precision; a model without its
// task) and repairs only a negative oversample.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/config/config.h"

namespace tavro::catalog {

class ResultTableKind {
 public:
  // Stored by name; the order is the order of the names in the parse error.
  enum Value : std::uint8_t {
    Model,
    NeighborGraph,
    AsofJoin,
    TrainingSet,
    Statement,
    Lexical,
    Working
  };

  constexpr ResultTableKind(Value v) : value_(v) {}  // NOLINT: a kind is its value
  constexpr operator Value() const { return value_; }

  // Exact, case-sensitive; a Catalog error listing the seven names otherwise.
  [[nodiscard]] static Result<ResultTableKind> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};

struct ResultTableRow {
  std::string table_name;
  std::string source_id;
  std::optional<std::string> model_id;
  std::optional<config::ModelTask> task;
  ResultTableKind kind = ResultTableKind::Model;
  std::optional<std::string> derived_from;
  std::string parquet_path;
  std::optional<std::int32_t> dimensions;
  std::string distance_metric;
  std::int32_t row_count = 0;
  std::string status;  // as stored
  std::optional<std::string> key_column;
  std::optional<std::string> text_columns;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> tenant_id;  // as stored
  std::optional<std::string> definition_hash;
  std::optional<std::string> input_anchors_json;
  std::optional<config::StoragePrecision> storage_precision;
  std::optional<std::uint32_t> oversample;
  std::optional<std::string> writer_id;
  std::optional<std::string> lease_expires_at;
  std::optional<std::int64_t> current_version;
  std::int64_t next_version = 0;
  std::optional<std::string> replaces;

  [[nodiscard]] static BResult<ResultTableRow> decode(const CatalogRow& row);
};

}  // namespace tavro::catalog

#pragma once

// The as-of join of a spine with facts: every spine row gets the projected
// columns of at most one fact, the one whose temporal key lies nearest to
// the row's in the requested direction among the facts of the row's group
// (equal by columns). The keys are checked against both schemas before any
// row is read; the merge is one forward pass over both inputs, each sorted
// by (by columns, time, and for the facts the tie-break column), all
// ascending with nulls last. A null by value or a null time never matches.
//
// Errors stay AsofError inside this file's functions and become TavroError
// where they leave the as-of code (into_tavro_error).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/job/graph_requests.h"
#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::compute {

using job::AsofJoinSpec;
using Instant = __int128;

struct AsofError {
  struct UnorderedTimeKey {
    std::string column;
    std::string found;  // the type's display text
  };
  struct MissingByKey {
    std::string column;
    std::string side;  // "left" or "right"
  };
  struct TimeKeyTypeMismatch {
    std::string left;
    std::string right;
  };
  struct AmbiguousMatch {
    Instant instant;
  };
  struct Engine {
    TavroError error;
  };
  std::variant<UnorderedTimeKey, MissingByKey, TimeKeyTypeMismatch, AmbiguousMatch, Engine> value;

  TavroError into_tavro_error() const;
};

template <typename T>
using AsofResult = std::expected<T, AsofError>;

// The decimal text of an instant, "-" first when negative.
std::string instant_text(Instant v);

// Integers of 8 to 64 bits, timestamps of any unit and zone, both dates.
bool is_asof_time_type(const arrow::DataType& type);

// The temporal key type both sides share; the by lists first (spine, then
// facts), then the time columns, their types, and their equality.
[[nodiscard]] AsofResult<arrow::DataTypePtr> check_asof_time_keys(const AsofJoinSpec& spec,
                                                                  const arrow::Schema& spine,
                                                                  const arrow::Schema& facts);

// The facts columns carried into the output: the named ones in order
// (repeats kept), or, with none named, every facts column but the facts by
// and time columns.
[[nodiscard]] AsofResult<std::vector<int>> resolve_asof_projection(const AsofJoinSpec& spec,
                                                                   const arrow::Schema& facts);

// The spine's fields as they are, then one nullable field per projected
// facts column (name and type only).
arrow::SchemaPtr asof_output_schema(const arrow::Schema& spine, const arrow::Schema& facts,
                                    const std::vector<int>& projection);

// One collected, sorted input.
struct AsofSide {
  std::optional<int> tie_break;  // resolved for the facts; the merge never reads it
  arrow::RecordBatch batch;
  std::vector<int> by;
  int time = 0;
};

[[nodiscard]] AsofResult<AsofSide> prepare_asof_side(arrow::RecordBatch batch,
                                                     const std::vector<std::string>& by,
                                                     const std::string& time,
                                                     const std::optional<std::string>& tie_break,
                                                     std::string_view side);

// Every value of a time column widened to 128 bits; null stays absent.
[[nodiscard]] AsofResult<std::vector<std::optional<Instant>>> asof_time_values(
    const arrow::Array& column);

// One output row per spine row, in spine order.
[[nodiscard]] AsofResult<arrow::RecordBatch> asof_merge(const AsofSide& spine,
                                                        const AsofSide& facts,
                                                        const AsofJoinSpec& spec,
                                                        const std::vector<int>& projection,
                                                        const arrow::SchemaPtr& output);

// The tie-break column the facts are ordered by, when one is named.
std::optional<std::string> asof_tie_break_column(const AsofJoinSpec& spec);

}  // namespace tavro::compute

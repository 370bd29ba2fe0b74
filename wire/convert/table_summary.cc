#include <utility>

#include "tavro/v1/common.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

int result_table_kind_to_wire(catalog::ResultTableKind kind) {
  using K = catalog::ResultTableKind;
  // Lexical and working are not in domain order on the wire.
  switch (kind) {
    case K::Model: return v1::RESULT_TABLE_KIND_MODEL;
    case K::NeighborGraph: return v1::RESULT_TABLE_KIND_NEIGHBOR_GRAPH;
    case K::AsofJoin: return v1::RESULT_TABLE_KIND_ASOF_JOIN;
    case K::TrainingSet: return v1::RESULT_TABLE_KIND_TRAINING_SET;
    case K::Statement: return v1::RESULT_TABLE_KIND_STATEMENT;
    case K::Working: return v1::RESULT_TABLE_KIND_WORKING;
    case K::Lexical: return v1::RESULT_TABLE_KIND_LEXICAL;
  }
  return v1::RESULT_TABLE_KIND_UNSPECIFIED;
}

v1::ResultTableInfo table_summary_to_wire(catalog::ResultTableRow row) {
  v1::ResultTableInfo out;
  out.set_table_name(std::move(row.table_name));
  out.set_source_id(std::move(row.source_id));
  out.set_status(std::move(row.status));
  out.set_key_column(row.key_column ? std::move(*row.key_column) : std::string());
  if (row.model_id) out.set_model_id(*row.model_id);
  if (row.derived_from) out.set_derived_from(std::move(*row.derived_from));
  if (row.task) out.set_task(static_cast<v1::Task>(task_to_wire(*row.task)));
  out.set_row_count(row.row_count < 0 ? 0 : static_cast<std::uint64_t>(row.row_count));
  out.set_dimensions(row.dimensions.value_or(0));
  out.set_kind(static_cast<v1::ResultTableKind>(result_table_kind_to_wire(row.kind)));
  return out;
}

v1::ResultTableInfo generated_table_to_wire(catalog::ResultTableRow row,
                                            const job::CacheOutcome& outcome) {
  auto out = table_summary_to_wire(std::move(row));
  *out.mutable_cache_outcome() = cache_outcome_to_wire(outcome);
  return out;
}

v1::CacheReport cache_outcome_to_wire(const job::CacheOutcome& outcome) {
  v1::CacheReport out;
  if (!outcome.reused)
    out.mutable_computed();
  else if (outcome.reused->kind == job::ReuseTarget::Kind::Table)
    out.set_reused_table(outcome.reused->name);
  else
    out.set_reused_model(outcome.reused->name);
  return out;
}

}  // namespace tavro::wire

#include "db/catalog/repo/result_table_row.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {
namespace {

constexpr std::array<std::string_view, 7> kKindNames = {
    "model", "neighbor_graph", "asof_join", "training_set", "statement", "lexical", "working"};

BackendError conversion(std::string column, std::string detail) {
  return BackendError::TypeConversion{std::move(column), std::move(detail)};
}

}  // namespace

Result<ResultTableKind> ResultTableKind::parse(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return ResultTableKind(static_cast<Value>(i));
  return fail(TavroError::catalog(fmt::format("Unknown result-table kind '{}'. Expected: {}", text,
                                              fmt::join(kKindNames, ", "))));
}

std::string_view ResultTableKind::name() const {
  return kKindNames[value_];
}

BResult<ResultTableRow> ResultTableRow::decode(const CatalogRow& row) {
  ResultTableRow r;
  std::optional<std::string> task, precision;
  std::string kind;
  std::optional<std::int32_t> oversample;
  RowReader in(row);
  in.opt_text("task", task)
      .then([&]() -> BResult<void> {
        if (!task) return {};
        auto t = config::parse_model_task(*task);
        if (!t) return bfail(conversion("task", t.error()));
        r.task = *t;
        return {};
      })
      .opt_text("model_id", r.model_id)
      .then([&]() -> BResult<void> {
        if (r.model_id && !r.task)
          return bfail(conversion("task", "a row naming a model records the task it ran"));
        return {};
      })
      .text("kind", kind)
      .then([&]() -> BResult<void> {
        auto k = ResultTableKind::parse(kind);
        if (!k) return bfail(conversion("kind", k.error().display()));
        r.kind = *k;
        return {};
      })
      .opt_text("storage_precision", precision)
      .then([&]() -> BResult<void> {
        if (!precision) return {};
        auto p = config::parse_storage_precision(*precision);
        if (!p)
          return bfail(conversion(
              "storage_precision",
              TavroError::config(
                  fmt::format("unknown storage precision '{}'. Expected: f32, f16, int8, binary",
                              *precision))
                  .display()));
        r.storage_precision = *p;
        return {};
      })
      .opt_i32("oversample", oversample)
      .text("table_name", r.table_name)
      .text("source_id", r.source_id)
      .opt_text("derived_from", r.derived_from)
      .text("parquet_path", r.parquet_path)
      .opt_i32("dimensions", r.dimensions)
      .text("distance_metric", r.distance_metric)
      .i32("row_count", r.row_count)
      .text("status", r.status)
      .opt_text("key_column", r.key_column)
      .opt_text("text_columns", r.text_columns)
      .text("created_at", r.created_at)
      .opt_text("completed_at", r.completed_at)
      .opt_text("tenant_id", r.tenant_id)
      .opt_text("definition_hash", r.definition_hash)
      .opt_text("input_anchors_json", r.input_anchors_json)
      .opt_text("writer_id", r.writer_id)
      .opt_text("lease_expires_at", r.lease_expires_at)
      .opt_i64("current_version", r.current_version)
      .i64("next_version", r.next_version)
      .opt_text("replaces", r.replaces);
  if (!in.ok()) return bfail(in.status().error());
  if (oversample) r.oversample = static_cast<std::uint32_t>(std::max(*oversample, 0));
  return r;
}

}  // namespace tavro::catalog

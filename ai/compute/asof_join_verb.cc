// The as-of join job: both sources read through the engine, each ordered as
// the merge needs it, merged in memory (asof_join.h) and written as one
// result table: the spine's columns, then the projected facts columns.

#include <fmt/format.h>

#include "ai/compute/asof_join.h"
#include "ai/compute/kind_steps.h"
#include "base/quoting.h"

namespace tavro::compute {
namespace {

struct Relation {
  std::string name;       // as the request names it
  std::string reference;  // the quoted table reference
  arrow::SchemaPtr schema;
};

Result<Relation> scan_asof_input(const ComputeContext& context, std::string_view name) {
  auto table = resolve_source_table(context, name);
  if (!table) return fail(std::move(table.error()));
  Relation out{std::string(name), quoted_table_reference(name, *table), nullptr};
  auto probe =
      query_for_current_tenant(context, fmt::format("SELECT * FROM {} LIMIT 0", out.reference));
  if (!probe)
    return fail(TavroError::other(
        fmt::format("asof_join scan of '{}' failed: {}", name, probe.error().display())));
  ArrowSchema c_schema;
  auto st = probe->stream.schema(&c_schema);
  if (!st)
    return fail(TavroError::other(
        fmt::format("asof_join scan plan for '{}': {}", name, st.error().display())));
  auto schema = arrow::import_schema(&c_schema);
  if (!schema)
    return fail(TavroError::other(
        fmt::format("asof_join scan plan for '{}': {}", name, schema.error().display())));
  out.schema = std::move(*schema);
  return out;
}

// The ORDER BY of one side: by columns, the time column, the tie-break
// column, each ascending with nulls last; a key the relation lacks is
// refused with the role it plays.
Result<std::string> asof_sort_requirement(const Relation& relation,
                                          const std::vector<std::string>& by,
                                          const std::string& time,
                                          const std::optional<std::string>& tie_break) {
  std::string keys;
  const auto add = [&](std::string_view role, const std::string& column) -> Status {
    if (relation.schema->index_of(column) < 0)
      return fail(TavroError::Schema{relation.name, column,
                                     fmt::format("a column of the table for the as-of {}", role),
                                     "no column of that name"});
    keys += fmt::format("{}{} ASC NULLS LAST", keys.empty() ? "" : ", ", quote_ident(column));
    return {};
  };
  for (const auto& b : by)
    if (auto st = add("sort key", b); !st) return fail(std::move(st.error()));
  if (time.empty())
    return fail(TavroError::Schema{relation.name, "<time>", "a temporal sort key", "none"});
  if (auto st = add("time key", time); !st) return fail(std::move(st.error()));
  if (tie_break)
    if (auto st = add("tie-break", *tie_break); !st) return fail(std::move(st.error()));
  return fmt::format("SELECT * FROM {} ORDER BY {}", relation.reference, keys);
}

// Every batch of the ordered query, as one.
Result<arrow::RecordBatch> collect_side(const ComputeContext& context, const std::string& sql,
                                        const arrow::SchemaPtr& schema) {
  auto query = query_for_current_tenant(context, sql);
  if (!query) return fail(std::move(query.error()));
  ArrowArrayStream c_stream = query->stream.release();
  auto contents = arrow::import_stream(&c_stream);
  if (!contents) return fail(std::move(contents.error()));
  return arrow::concatenate_batches(schema, contents->batches);
}

}  // namespace

Result<catalog::ResultTableRow> run_asof_join(const ComputeContext& context,
                                              const job::AsofJoin& job_spec,
                                              const JobContext& job) {
  const AsofJoinSpec& spec = job_spec.spec;
  auto spine = scan_asof_input(context, job_spec.spine);
  if (!spine) return fail(std::move(spine.error()));
  auto facts = scan_asof_input(context, job_spec.facts);
  if (!facts) return fail(std::move(facts.error()));
  const auto tie_break = asof_tie_break_column(spec);
  auto spine_sql = asof_sort_requirement(*spine, spec.left.by, spec.left.time, std::nullopt);
  if (!spine_sql) return fail(std::move(spine_sql.error()));
  auto facts_sql = asof_sort_requirement(*facts, spec.right.by, spec.right.time, tie_break);
  if (!facts_sql) return fail(std::move(facts_sql.error()));

  if (auto t = check_asof_time_keys(spec, *spine->schema, *facts->schema); !t)
    return fail(t.error().into_tavro_error());
  auto projection = resolve_asof_projection(spec, *facts->schema);
  if (!projection) return fail(projection.error().into_tavro_error());
  const auto output = asof_output_schema(*spine->schema, *facts->schema, *projection);

  auto spine_rows = collect_side(context, *spine_sql, spine->schema);
  if (!spine_rows) return fail(std::move(spine_rows.error()));
  auto facts_rows = collect_side(context, *facts_sql, facts->schema);
  if (!facts_rows) return fail(std::move(facts_rows.error()));
  auto left =
      prepare_asof_side(std::move(*spine_rows), spec.left.by, spec.left.time, std::nullopt, "left");
  if (!left) return fail(left.error().into_tavro_error());
  auto right =
      prepare_asof_side(std::move(*facts_rows), spec.right.by, spec.right.time, tie_break, "right");
  if (!right) return fail(right.error().into_tavro_error());
  auto merged = asof_merge(*left, *right, spec, *projection, output);
  if (!merged) return fail(merged.error().into_tavro_error());

  ArrowArrayStream c_stream;
  if (auto st = arrow::export_stream(output, {std::move(*merged)}, &c_stream); !st)
    return fail(std::move(st.error()));

  store::NewResultTable request;
  request.table_name = job_table_name("asof_join", job.job_id);
  request.source_id = job_spec.spine;
  request.kind = catalog::ResultTableKind::AsofJoin;
  store::ProducingDescriptor descriptor{store::ProducingDescriptor::AsofJoin{
      job_spec.spine, job_spec.facts, spec.left.by, spec.right.by, spec.left.time, spec.right.time,
      spec.direction, spec.boundary, spec.tolerance, tie_break, spec.project}};
  const std::string instant = anchor_now();
  return write_job_table(context, job, std::move(request), engine::ArrowStream(c_stream),
                         {store::InputAnchor::unpinned_at_instant(job_spec.spine, instant),
                          store::InputAnchor::unpinned_at_instant(job_spec.facts, instant)},
                         std::move(descriptor));
}

}  // namespace tavro::compute

// The lexical index build: one row per source row, its key as text and the
// chosen text columns joined with one space (NULL values skipped).

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "base/quoting.h"

namespace tavro::compute {

Result<catalog::ResultTableRow> run_lexical_index(const ComputeContext& context,
                                                  const job::LexicalIndex& spec,
                                                  const JobContext& job) {
  const auto& params = spec.params;
  if (params.columns.empty())
    return fail(TavroError::config("build_lexical_index requires at least one text column"));
  auto table = resolve_source_table(context, spec.source_id);
  if (!table) return fail(std::move(table.error()));

  std::string texts;
  std::string text_columns;
  for (const auto& c : params.columns) {
    texts += fmt::format("{}CAST({} AS VARCHAR)", texts.empty() ? "" : ", ", quote_ident(c));
    text_columns += (text_columns.empty() ? "" : ",") + c;
  }
  const std::string sql = fmt::format(
      "SELECT CAST({} AS VARCHAR) AS _row_id, concat_ws(' ', {}) AS text FROM {}",
      quote_ident(params.key_column), texts, quoted_table_reference(spec.source_id, *table));
  auto rows = query_for_current_tenant(context, sql);
  if (!rows) return fail(std::move(rows.error()));

  store::NewResultTable request;
  request.table_name = job_table_name("lexical", job.job_id);
  request.source_id = spec.source_id;
  request.kind = catalog::ResultTableKind::Lexical;
  request.key_column = params.key_column;
  request.text_columns = text_columns;
  store::ProducingDescriptor descriptor{store::ProducingDescriptor::LexicalIndex{
      spec.source_id, params.key_column, params.columns, params.analyzer}};
  return write_job_table(context, job, std::move(request), std::move(rows->stream),
                         {store::InputAnchor::unpinned_at_instant(spec.source_id, anchor_now())},
                         std::move(descriptor));
}

}  // namespace tavro::compute

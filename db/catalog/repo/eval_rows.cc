#include "db/catalog/repo/eval_rows.h"

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {

BResult<EvalPerQueryRow> EvalPerQueryRow::decode(const CatalogRow& row) {
  EvalPerQueryRow r;
  RowReader in(row);
  in.text("eval_run_id", r.eval_run_id)
      .text("query_id", r.query_id)
      .text("cohorts", r.cohorts)
      .text("metrics", r.metrics);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

}  // namespace tavro::catalog

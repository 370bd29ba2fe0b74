#pragma once

// Evaluation run records: the run row, the per-query rows of a run, and the
// read of those rows back. Rows are written for the current task's tenant and
// read back by it together with the rows of no tenant.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog/repo/eval_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

class EvalRepo {
 public:
  // Rows per multi-row INSERT: five arguments a row stays far below the
  // bound-parameter limits of SQLite (32766) and Postgres (65535).
  static constexpr std::size_t kPerQueryChunkRows = 1000;

  explicit EvalRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  [[nodiscard]] Result<void> insert_run(const EvalRunRow& run) const;
  // All rows or none: the chunks of a large run share one transaction. No
  // rows opens no transaction.
  [[nodiscard]] Result<void> insert_per_query(const std::vector<EvalPerQueryRow>& rows) const;
  // The run row and all its per-query rows in one transaction: a run is
  // never recorded as completed without its rows.
  [[nodiscard]] Result<void> insert_run_with_per_query(
      const EvalRunRow& run, const std::vector<EvalPerQueryRow>& rows) const;
  [[nodiscard]] Result<std::vector<EvalPerQueryRow>> list_per_query(std::string_view run_id) const;

  // A test's way to fail insert_run_with_per_query after its run row is
  // written: a hook that answers an error text makes the transaction fail
  // with it there. Cleared with an empty function.
  static void set_between_inserts_hook(std::function<std::optional<std::string>()> hook);

 private:
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog

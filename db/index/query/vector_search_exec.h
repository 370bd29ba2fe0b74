#pragma once

// The vector leg of a search plan: one k-nearest-neighbour search of an
// embedding table as rows, so that the plan can join, filter and rank hits
// with the engine's relational operators. Each execution runs the table
// search anew and yields its hits as one batch, in rank order:
//   _row_id (Utf8), _source_id (Utf8, the table's source), similarity
//   (Float32, 1 − distance); none nullable.
//
// The engine reaches it through a scan that only the system's own plans
// name: client SQL cannot call it (the gate does not list it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/admitted_set.h"
#include "db/index/table_search.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::index {

class VectorSearchExec {
 public:
  struct Search {
    catalog::ResultTableRow table;
    IndexChoice choice;
    std::vector<float> query;
    std::uint64_t k = 0;
    AdmittedSet admitted;
    // Where the search runs: the store, and the session whose connection
    // for `tenant` answers an exact scan.
    std::shared_ptr<const store::ResultStore> store;
    std::shared_ptr<db::Session> session;
    std::optional<TenantId> tenant;
    std::shared_ptr<const SearchPlacement> placement;
  };

  explicit VectorSearchExec(Search search) : search_(std::move(search)) {}

  static arrow::SchemaPtr output_schema();
  // "VectorSearchExec: table=<table>, k=<k>"
  std::string display() const;
  // Runs the search once: one batch of hits, in rank order.
  [[nodiscard]] Result<arrow::RecordBatch> execute() const;

  const Search& search() const { return search_; }

 private:
  Search search_;
};

// Hits as one batch in rank order, the columns of VectorSearchExec under
// `schema` (none: the same columns as the engine reports them, nullable).
[[nodiscard]] Result<arrow::RecordBatch> vector_hits_batch(const std::vector<db::ScoredRow>& hits,
                                                           const std::string& source_id,
                                                           arrow::SchemaPtr schema = nullptr);

// The engine's scan of a VectorSearchExec, registered once per engine.
[[nodiscard]] Status register_vector_search_scan(engine::Engine& engine);
// The scan's name in the engine.
inline constexpr const char* kVectorSearchScan = "tavro_vector_search_exec";

}  // namespace tavro::index

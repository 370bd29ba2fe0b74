#pragma once

// The road by which the rows of a query become the data of a building
// table, in one pass: the Parquet writer is opened on the table's object,
// the query's batches stream into it (inference output turned into
// embedding rows and their vectors handed to a segment builder on the
// way), the object is closed, the built segments are appended, and a
// summary for finish() comes back. On any failure the sink aborts its
// table (marked failed, then its objects reaped) before returning the
// error. The sink never publishes the table itself.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "db/store/manifest/manifest_records.h"
#include "db/store/result_store.h"
#include "db/store/write/segment_builder.h"
#include "platform/engine/engine.h"

namespace tavro::store {

struct SinkShape {
  struct Embedding {
    config::AnnIndexConfig ann;
    std::uint64_t segment_rows = 4096;
    std::uint64_t dimensions = 0;
    std::uint64_t checkpoint_interval = 0;  // 0: none
    SegmentIndexBuild build;                // empty: segments without sidecar files
  };
  struct Rows {
    // Rows per data object: past them the rows go on into the next piece,
    // so that a later change rewrites only the pieces it touches. 0: one
    // object however many rows.
    std::uint64_t fragment_rows = 0;
  };
  struct TrainingSet {
    std::vector<std::string> order_columns;
    std::string name;
  };
  std::variant<Embedding, Rows, TrainingSet> value;
};

struct SinkPhases {
  std::chrono::nanoseconds input{0}, extract{0}, parquet{0}, index_wait{0}, segment{0},
      index_build{0};
};

struct SinkSummary {
  std::vector<std::int64_t> segment_ids;
  MaterializationEnv env;
  std::uint64_t input_rows = 0;
  std::uint64_t rows = 0;
  // With more than one piece: every piece in order, the table's own object
  // first, as a version lists them. Empty: the table's object holds every
  // row.
  std::vector<FragmentRef> fragments;
  SinkPhases phases;
};

class ResultTableSink {
 public:
  ResultTableSink(SinkShape shape, const ResultStore& store, BuildingTable& target,
                  engine::ArrowStream plan)
      : shape_(std::move(shape)), store_(&store), target_(&target), plan_(std::move(plan)) {}

  [[nodiscard]] Result<SinkSummary> finalize() &&;

 private:
  [[nodiscard]] Result<SinkSummary> pass();
  SinkShape shape_;
  const ResultStore* store_;
  BuildingTable* target_;
  engine::ArrowStream plan_;
  // The objects written past the table's own, for a failed write to delete.
  std::vector<storage::StorageUrl> pieces_;
};

}  // namespace tavro::store

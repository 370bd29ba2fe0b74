#include "db/store/write/result_table_sink.h"

#include <fmt/format.h>

#include "db/store/manifest/materialization_env.h"
#include "db/store/write/batch_order_check.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_publish.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store::sink";

template <typename F>
auto timed(std::chrono::nanoseconds& into, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  auto r = std::forward<F>(work)();
  into += std::chrono::steady_clock::now() - start;
  return r;
}

}  // namespace

Result<SinkSummary> ResultTableSink::finalize() && {
  auto result = pass();
  if (result) return result;
  if (auto aborted = target_->abort(); !aborted)
    log::warn(kTarget,
              "result table sink: the failed write's row could not be failed; left for the lease "
              "reclaim",
              {{"table", target_->table_name()}, {"error", aborted.error().display()}});
  // The pieces past the table's own object are named by no row; what a
  // delete misses, the reconcile pass reclaims.
  for (const auto& url : pieces_) {
    auto handle = storage::ObjectStoreHandle::resolve(store_->registry(), url);
    auto path = url.object_path();
    if (handle && path && handle->delete_object(*path)) continue;
    log::warn(kTarget, "result table sink: a piece of the failed write was not deleted",
              {{"table", target_->table_name()}, {"key", url.text()}});
  }
  return result;
}

Result<SinkSummary> ResultTableSink::pass() {
  SinkSummary out;
  SinkPhases& ph = out.phases;
  auto* embedding = std::get_if<SinkShape::Embedding>(&shape_.value);
  auto* training = std::get_if<SinkShape::TrainingSet>(&shape_.value);

  auto input = arrow::StreamImporter::open(plan_.get());
  if (!input) return fail(std::move(input.error()));
  arrow::SchemaPtr schema =
      embedding ? embedding_table_schema(static_cast<std::int32_t>(embedding->dimensions))
                : input->schema();
  std::unique_ptr<storage::StorageWriter> writer;
  const auto* plain = std::get_if<SinkShape::Rows>(&shape_.value);
  const std::uint64_t per_piece = plain ? plain->fragment_rows : 0;
  // The rows of the pieces closed so far, in order; the open one's.
  std::vector<std::uint64_t> closed_rows;
  std::uint64_t piece_rows = 0;
  auto next_piece = [&]() -> Status {
    auto closed = writer->close();
    if (!closed) return fail(storage::to_tavro_error(std::move(closed.error())));
    closed_rows.push_back(*closed);
    // Piece i > 0 takes the data name of version i: the version the
    // table's finish publishes numbers past them, so no later version
    // writes over one.
    auto url =
        version_parquet_url(target_->object_url(), static_cast<std::int64_t>(closed_rows.size()));
    if (!url) return fail(std::move(url.error()));
    pieces_.push_back(*url);
    auto opened = store_->open_parquet_writer(*url, schema);
    if (!opened) return fail(std::move(opened.error()));
    writer = std::move(*opened);
    piece_rows = 0;
    return {};
  };
  {
    log::Span span("sink.open_writer");
    auto opened = store_->open_parquet_writer(target_->object_url(), schema);
    if (!opened) return fail(std::move(opened.error()));
    writer = std::move(*opened);
  }
  std::optional<SegmentBuilder> builder;
  if (embedding)
    builder.emplace(embedding->dimensions, embedding->ann, target_->storage_precision(),
                    embedding->segment_rows, embedding->build);

  std::uint64_t batches = 0;
  {
    log::Span span("sink.rows");
    for (;;) {
      auto next = timed(ph.input, [&] { return input->next(); });
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      const arrow::RecordBatch& batch = **next;
      if (!target_->lease_held()) return fail(TavroError::LeaseLost{target_->table_name()});
      ++batches;
      out.input_rows += static_cast<std::uint64_t>(batch.num_rows());
      if (training && !training->order_columns.empty())
        if (auto ordered = check_batch_order(batch, training->order_columns.front()); !ordered)
          return fail(std::move(ordered.error()));
      if (!embedding && per_piece == 0) {
        auto w = timed(ph.parquet, [&] { return writer->write(batch); });
        if (!w) return fail(storage::to_tavro_error(std::move(w.error())));
      } else if (!embedding) {
        for (std::int64_t at = 0; at < batch.num_rows();) {
          if (piece_rows == per_piece)
            if (auto st = timed(ph.parquet, next_piece); !st) return fail(std::move(st.error()));
          const auto take = static_cast<std::int64_t>(std::min<std::uint64_t>(
              per_piece - piece_rows, static_cast<std::uint64_t>(batch.num_rows() - at)));
          auto w = timed(ph.parquet, [&] {
            return at == 0 && take == batch.num_rows() ? writer->write(batch)
                                                       : writer->write(batch.slice(at, take));
          });
          if (!w) return fail(storage::to_tavro_error(std::move(w.error())));
          piece_rows += static_cast<std::uint64_t>(take);
          at += take;
        }
      } else {
        auto rows = timed(ph.extract, [&] { return embedding_rows_from_inference(batch); });
        if (!rows) return fail(std::move(rows.error()));
        if (rows->batch.num_rows() > 0) {
          auto w = timed(ph.parquet, [&] { return writer->write(rows->batch); });
          if (!w) return fail(storage::to_tavro_error(std::move(w.error())));
          auto pushed = timed(ph.index_wait, [&] {
            return builder->push(std::move(rows->row_ids), std::move(rows->vectors));
          });
          if (!pushed) return fail(std::move(pushed.error()));
        }
        if (embedding->checkpoint_interval != 0 && batches % embedding->checkpoint_interval == 0) {
          catalog::CatalogArgs args;
          args.push(catalog::CatalogValue::integer(static_cast<std::int64_t>(batches)));
          if (auto cp =
                  catalog::ResultRepo(target_->catalog())
                      .transition_building(target_->row_ref(), "checkpoint = $1", std::move(args));
              !cp)
            return fail(std::move(cp.error()));
        }
      }
    }
  }
  std::vector<BuiltSegment> segments;
  {
    log::Span span("sink.finalize");
    auto closed = timed(ph.parquet, [&] { return writer->close(); });
    if (!closed) return fail(storage::to_tavro_error(std::move(closed.error())));
    out.rows = *closed;
    failpoint(failpoints::kAfterParquetClose);
    if (!closed_rows.empty()) {
      closed_rows.push_back(*closed);
      std::vector<storage::StorageUrl> urls{target_->object_url()};
      urls.insert(urls.end(), pieces_.begin(), pieces_.end());
      out.rows = 0;
      for (std::size_t i = 0; i < urls.size(); ++i) {
        // Every piece holds the table's first rows, older than any
        // version: they rank as its own object does.
        auto ref = written_fragment(*store_, urls[i], -1, closed_rows[i]);
        if (!ref) return fail(std::move(ref.error()));
        out.fragments.push_back(std::move(*ref));
        out.rows += closed_rows[i];
      }
    }
    if (builder) {
      auto built = timed(ph.index_wait, [&] { return builder->finish(); });
      if (!built) return fail(std::move(built.error()));
      segments = std::move(built->segments);
      ph.index_build = built->build_time;
    }
  }
  if (training && out.rows == 0) return fail(TavroError::EmptyTrainingSet{training->name});
  for (const auto& segment : segments) {
    log::Span span("sink.append_segment");
    auto id = timed(ph.segment, [&] { return target_->append_segment(segment); });
    if (!id) return fail(std::move(id.error()));
    out.segment_ids.push_back(*id);
  }
  log::info("tavro_db::store::sink::phases", "result table sink: phases",
            {{"table", target_->table_name()},
             {"rows", out.rows},
             {"input_ns", ph.input.count()},
             {"extract_ns", ph.extract.count()},
             {"parquet_ns", ph.parquet.count()},
             {"index_wait_ns", ph.index_wait.count()},
             {"segment_ns", ph.segment.count()},
             {"index_build_ns", ph.index_build.count()}});
  out.env = materialization_env_host();
  return out;
}

}  // namespace tavro::store

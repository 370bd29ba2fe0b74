#include "ai/eval/retrieval_eval.h"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/eval/golden_set.h"
#include "ai/model/model_source.h"
#include "ai/pipeline/embedding_width.h"
#include "base/overloaded.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/search_k.h"
#include "db/index/table_search.h"
#include "db/session/session.h"
#include "db/store/artifact/freshness.h"
#include "db/store/result_store.h"
#include "db/store/write/vector_error.h"
#include "db/tenancy/tenant_scope.h"
#include "numerics/vector_check.h"
#include "platform/telemetry/log.h"

namespace tavro::eval {

namespace {

constexpr std::string_view kTarget = "tavro_ai::eval";

using Descriptor = store::ProducingDescriptor;

// The model a producer recorded for its vectors; none for a propagation
// (whose table's encoder is that of the table it propagated) and for
// producers whose vectors no model made.
struct EncoderOf {
  std::optional<std::string> model;
  std::optional<std::string> propagated_from;
};

EncoderOf encoder_of(const Descriptor& d) {
  return std::visit(overloaded{[](const Descriptor::Embedding& e) {
                                 return EncoderOf{e.model_id, {}};
                               },
                               [](const Descriptor::EmbeddingDelta& e) {
                                 return EncoderOf{e.model_id, {}};
                               },
                               [](const Descriptor::EmbeddingCompaction& e) {
                                 return EncoderOf{e.model_id, {}};
                               },
                               [](const Descriptor::ContextSet& c) {
                                 return EncoderOf{c.encoder_id, {}};
                               },
                               [](const Descriptor::GraphPropagation& g) {
                                 return EncoderOf{{}, g.source_table};
                               },
                               [](const auto&) { return EncoderOf{}; }},
                    d.value);
}

// The golden query's content as the encoder reads it.
std::string_view content_of(const GoldenQueryInput& input) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        if constexpr (requires { v.text; }) {
          return v.text;
        } else {
          return v.bytes;
        }
      },
      input.value);
}

struct GoldenShape {
  bool graded = false;
  GoldenModality modality = GoldenModality::Text;
};

Result<GoldenShape> golden_shape(const arrow::Schema& schema) {
  for (const char* column : {"query_id", "relevant_id"})
    if (auto ok = require_golden_column(schema, column, *arrow::utf8()); !ok)
      return fail(std::move(ok.error()));
  GoldenShape shape;
  shape.graded = schema.index_of("relevance_grade") >= 0;
  if (schema.index_of("query_image") >= 0) {
    shape.modality = GoldenModality::Image;
  } else if (schema.index_of("query_audio") >= 0) {
    shape.modality = GoldenModality::Audio;
  } else if (auto ok = require_golden_column(schema, "query_text", *arrow::utf8()); !ok) {
    return fail(std::move(ok.error()));
  }
  return shape;
}

std::string_view query_column(GoldenModality modality) {
  switch (modality) {
    case GoldenModality::Image: return "query_image";
    case GoldenModality::Audio: return "query_audio";
    case GoldenModality::Text: break;
  }
  return "query_text";
}

// The width the table's vectors are stored at.
Result<std::uint64_t> table_width(engine::Connection& conn, const catalog::ResultTableRow& row,
                                  const index::SegmentedIndex* segments) {
  if (row.dimensions && *row.dimensions > 0) return static_cast<std::uint64_t>(*row.dimensions);
  if (segments) return segments->dimensions();
  return index::scan_vector_width(conn, row.table_name);
}

struct TableSearcher {
  const EvalContext& ctx;
  const EmbeddingEvalRequest& request;
  const catalog::ResultTableRow& row;
  engine::Connection& conn;

  // The segment index of the table's current version, from the store's
  // cache; none for an exact search or a table without segments.
  Result<std::shared_ptr<const index::SegmentedIndex>> segments() const {
    if (request.method.exact) return nullptr;
    return index::open_table_index(*ctx.store, row, row.current_version);
  }

  Result<std::vector<db::ScoredRow>> search(std::span<const float> query) const {
    auto segmented = segments();
    if (!segmented) return fail(std::move(segmented.error()));
    if (*segmented) {
      std::optional<std::size_t> override, recorded;
      if (request.method.oversample) override = *request.method.oversample;
      if (row.oversample) recorded = *row.oversample;
      return (*segmented)
          ->search(query, request.k, ctx.store->ann().oversample_with(override, recorded), nullptr);
    }
    std::optional<std::uint64_t> width;
    if (row.dimensions && *row.dimensions > 0) width = static_cast<std::uint64_t>(*row.dimensions);
    return index::exact_search(width, row.table_name, conn, nullptr, query, request.k);
  }
};

}  // namespace

Result<QueryEncoderModel> resolve_query_encoder(const EvalContext& ctx,
                                                const catalog::ResultTableRow& table) {
  catalog::ResultTableRow current = table;
  // Each propagation names an earlier table; a chain longer than the
  // catalog holds tables can only be a cycle.
  for (int hops = 0; hops < 64; ++hops) {
    auto descriptor = store::materialized_descriptor_of(ctx.store->registry(), current);
    if (!descriptor) return fail(std::move(descriptor.error()));
    auto found = encoder_of(*descriptor);
    if (found.model) {
      return QueryEncoderModel{*found.model, model::ModelSource::classify(*found.model).display()};
    }
    if (!found.propagated_from)
      return fail(
          TavroError::NoQueryEncoder{current.table_name, std::string(descriptor->producer())});
    auto next = catalog::ResultRepo(ctx.store->catalog())
                    .find_embedding_table(current.source_id, *found.propagated_from);
    if (!next) return fail(std::move(next.error()));
    current = std::move(*next);
  }
  return fail(TavroError::NoQueryEncoder{table.table_name, "graph_propagation"});
}

std::vector<catalog::EvalPerQueryRow> build_per_query_rows(
    const std::string& run_id, const std::vector<PerQueryResult>& results) {
  std::vector<catalog::EvalPerQueryRow> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    // nlohmann's object keeps its keys in byte order and writes a NaN or
    // an infinity as null.
    nlohmann::json metrics = nlohmann::json::object();
    metrics["distance"] = r.distance;
    metrics["mrr"] = r.metrics.reciprocal_rank;
    metrics["ndcg"] = r.metrics.ndcg;
    for (const auto& [cutoff, recall] : r.recall_curve)
      metrics[fmt::format("recall@{}", cutoff)] = recall;
    nlohmann::json cohorts = nlohmann::json::object();
    if (r.cohorts)
      for (const auto& [tag, value] : *r.cohorts) cohorts[tag] = value;
    out.push_back({run_id, r.query_id, cohorts.dump(), metrics.dump()});
  }
  return out;
}

std::string retrieval_run_metrics(const numerics::RetrievalMetrics& aggregate) {
  nlohmann::ordered_json metrics;
  metrics["recall_at_k"] = aggregate.recall;
  metrics["precision_at_k"] = aggregate.precision;
  metrics["mrr"] = aggregate.reciprocal_rank;
  metrics["ndcg"] = aggregate.ndcg;
  return metrics.dump();
}

Result<RetrievalReport> evaluate_retrieval(const EvalContext& ctx,
                                           const EmbeddingEvalRequest& request) {
  // The catalog and store reads below take their tenant from this scope.
  db::TenantScope scope(ctx.tenant);
  auto row = catalog::ResultRepo(ctx.store->catalog())
                 .find_embedding_table(request.source_id, request.embedding_table);
  if (!row) return fail(std::move(row.error()));
  // Every query searches this wide: a width no search may ask for is
  // refused before anything is read.
  if (auto bounded = index::check_search_k(request.k, ctx.store->ann().max_k); !bounded)
    return fail(std::move(bounded.error()));

  auto schema = table_schema(ctx, request.golden_source);
  if (!schema) return fail(std::move(schema.error()));
  auto shape = golden_shape(**schema);
  if (!shape) return fail(std::move(shape.error()));
  const auto sql = fmt::format(R"(SELECT "query_id", {}, "relevant_id"{} FROM {})",
                               quote_ident(query_column(shape->modality)),
                               shape->graded ? R"(, "relevance_grade")" : "",
                               quote_dotted_name(request.golden_source));
  auto batches = run_golden_statement(ctx, sql);
  if (!batches) return fail(std::move(batches.error()));
  auto queries = read_retrieval_golden(*batches, shape->graded, shape->modality);
  if (!queries) return fail(std::move(queries.error()));
  batches->clear();

  auto encoder = resolve_query_encoder(ctx, *row);
  if (!encoder) return fail(std::move(encoder.error()));
  auto conn = ctx.db_session->connect(ctx.tenant);
  if (!conn) return fail(std::move(conn.error()));
  const TableSearcher searcher{ctx, request, *row, (*conn)->engine_connection()};
  std::shared_ptr<const index::SegmentedIndex> segments;
  if (!row->dimensions || *row->dimensions <= 0) {
    auto opened = searcher.segments();
    if (!opened) return fail(std::move(opened.error()));
    segments = std::move(*opened);
  }
  auto width = table_width((*conn)->engine_connection(), *row, segments.get());
  if (!width) return fail(std::move(width.error()));

  const auto run_id = new_uuid_v4_text();
  log::info(kTarget, "retrieval evaluation searching",
            {{"eval_run_id", run_id},
             {"table", row->table_name},
             {"queries", std::to_string(queries->size())}});
  const std::vector<std::uint64_t> cutoffs(std::begin(kRecallCutoffs), std::end(kRecallCutoffs));
  RetrievalReport report;
  report.run_id = run_id;
  report.per_query.reserve(queries->size());
  std::vector<numerics::RetrievalMetrics> all;
  all.reserve(queries->size());
  for (const auto& query : *queries) {
    auto encoded = ctx.encode(shape->modality, encoder->reference, content_of(query.input));
    if (!encoded) return fail(std::move(encoded.error()));
    auto served = pipeline::truncate_to_dimensions(encoder->reference, std::move(*encoded), *width);
    if (!served) return fail(std::move(served.error()));
    auto checked = numerics::check_vector(std::move(*served), *width, encoder->reference);
    if (!checked)
      return fail(store::VectorError::from_check(std::move(checked.error())).into_store_error());
    auto hits = searcher.search(checked->vector);
    if (!hits) return fail(std::move(hits.error()));

    std::vector<std::string> retrieved;
    retrieved.reserve(hits->size());
    for (auto& hit : *hits) retrieved.push_back(std::move(hit.id));
    std::vector<numerics::RelevantItem> relevant;
    relevant.reserve(query.relevant.size());
    for (const auto& [id, grade] : query.relevant) relevant.push_back({id, grade});

    PerQueryResult result;
    result.query_id = query.query_id;
    result.recall_curve = numerics::recall_curve(retrieved, relevant, cutoffs);
    result.metrics = numerics::query_retrieval_metrics(retrieved, relevant, request.k);
    result.distance = hits->empty() ? 0.0 : static_cast<double>(hits->front().score);
    if (auto it = request.cohorts.find(query.query_id);
        it != request.cohorts.end() && !it->second.empty())
      result.cohorts = it->second;
    all.push_back(result.metrics);
    report.per_query.push_back(std::move(result));
  }
  report.aggregate = numerics::mean_retrieval_metrics(all);

  auto model_id = registered_model_id(ctx, encoder->recorded);
  if (!model_id) return fail(std::move(model_id.error()));
  catalog::EvalRunRow run;
  run.run_id = run_id;
  run.eval_type = "embedding";
  run.model_id = std::move(*model_id);
  run.source_id = request.source_id;
  run.golden_source = request.golden_source;
  run.k = static_cast<std::int32_t>(static_cast<std::uint32_t>(request.k));
  run.metrics = retrieval_run_metrics(report.aggregate);
  run.created_at = catalog::now_stamp();
  if (auto written = record_run(ctx, run, build_per_query_rows(run_id, report.per_query)); !written)
    return fail(std::move(written.error()));
  return report;
}

}  // namespace tavro::eval

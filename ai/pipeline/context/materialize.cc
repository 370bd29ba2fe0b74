#include "ai/pipeline/context/materialize.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "ai/pipeline/context/assembly_steps.h"
#include "ai/pipeline/derivation_support.h"
#include "base/overloaded.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/table_search.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/materialization_manifest.h"
#include "platform/engine/engine.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline::context {
namespace {

struct Target {
  std::string key;
  std::vector<float> vector;
};

Result<std::vector<Target>> read_targets(db::QueryConnection& conn,
                                         const catalog::ResultTableRow& table) {
  auto stream = conn.query_arrow(
      fmt::format("SELECT _row_id, vector FROM tavro.{}", quote_ident(table.table_name)));
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream s = stream->release();
  auto contents = arrow::import_stream(&s);
  if (!contents) return fail(std::move(contents.error()));
  std::vector<Target> out;
  for (const arrow::RecordBatch& b : contents->batches) {
    auto keys = read_row_id_texts(b, table.table_name);
    if (!keys) return fail(std::move(keys.error()));
    std::vector<std::vector<float>> vectors;
    if (auto st = index::read_vector_column(b, table.table_name, "vector", vectors); !st)
      return fail(std::move(st.error()));
    for (std::size_t i = 0; i < keys->size(); ++i)
      out.push_back(Target{std::move((*keys)[i]), std::move(vectors[i])});
  }
  return out;
}

const graph::EdgeGather* gather_of(const ContextCandidateSource& source) {
  return std::visit(
      overloaded{
          [](const ContextCandidateSource::Ann&) -> const graph::EdgeGather* { return nullptr; },
          [](const ContextCandidateSource::Edges& e) { return &e.gather; },
          [](const ContextCandidateSource::Hybrid& h) { return &h.gather; },
      },
      source.value);
}

std::string instant_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return store::rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

// Every target's aggregate in one grouped query over its (target, key)
// pairs: the same rows per target as its own IN-list filter reads (a key
// pooled twice is paired once), each target's vector or none.
Result<std::vector<std::optional<std::vector<float>>>> aggregate_targets(
    db::QueryConnection& conn, const catalog::ResultTableRow& table, SetAggregator aggregator,
    const std::vector<std::vector<std::string>>& keys) {
  std::vector<std::optional<std::vector<float>>> out(keys.size());
  arrow::PrimitiveBuilder<std::int64_t> targets(arrow::int64());
  arrow::BinaryBuilder pooled(arrow::utf8());
  std::int64_t pairs = 0;
  for (std::size_t t = 0; t < keys.size(); ++t) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& k : keys[t])
      if (seen.insert(k).second) {
        targets.append(static_cast<std::int64_t>(t));
        pooled.append(k);
        ++pairs;
      }
  }
  if (pairs == 0) return out;
  auto t = targets.finish();
  if (!t) return fail(std::move(t.error()));
  auto k = pooled.finish();
  if (!k) return fail(std::move(k.error()));
  auto batch = arrow::RecordBatch::make(
      arrow::schema({arrow::field("t", arrow::int64(), false), arrow::field("k", arrow::utf8())}),
      {std::move(*t), std::move(*k)});
  if (!batch) return fail(std::move(batch.error()));
  std::string view = "context_pairs_";
  for (char c : new_uuid_v4_text())
    if (c != '-') view += c;
  engine::Connection& engine = conn.engine_connection();
  if (auto st = engine.create_rows_view(view, batch->schema(), {*batch}); !st)
    return fail(std::move(st.error()));
  struct Drop {
    engine::Connection& engine;
    const std::string& name;
    ~Drop() { engine.drop_rows_view(name); }
  } drop{engine, view};
  auto batches = graph::collect_query(
      conn,
      fmt::format("SELECT p.t, {}(e.vector) AS _context_vector FROM {} p JOIN tavro.{} e ON "
                  "e._row_id = p.k GROUP BY p.t",
                  aggregate_function(aggregator), quote_ident(view), quote_ident(table.table_name)),
      "Context pool: aggregate: ", "Context pool: collect: ");
  if (!batches) return fail(std::move(batches.error()));
  for (const arrow::RecordBatch& b : *batches) {
    if (b.num_rows() == 0) continue;
    const arrow::Array ids = b.column(0);
    auto vectors = arrow::RecordBatch::make(arrow::schema({b.schema()->field(1)}), {b.column(1)},
                                            b.num_rows());
    if (!vectors) return fail(std::move(vectors.error()));
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      auto vector = read_context_vector({vectors->slice(i, 1)}, table.table_name);
      if (!vector) return fail(std::move(vector.error()));
      out[static_cast<std::size_t>(ids.values<std::int64_t>()[i])] = std::move(*vector);
    }
  }
  return out;
}

std::string table_name() {
  std::string out = "context_set_";
  for (char c : new_uuid_v4_text())
    if (c != '-') out += c;
  return out;
}

}  // namespace

Result<catalog::ResultTableRow> materialize_context(const ContextEnv& env,
                                                    const ContextSetRequest& request,
                                                    std::uint64_t dimensions,
                                                    std::optional<std::string> key_column) {
  const catalog::ResultRepo repo(env.store->catalog());
  auto embedding = repo.find_embedding_table(request.source_id, request.embedding_table);
  if (!embedding) return fail(std::move(embedding.error()));
  auto current = env.store->load_current_manifest(*embedding);
  if (!current) return fail(std::move(current.error()));
  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  auto targets = read_targets(**conn, current->row);
  if (!targets) return fail(std::move(targets.error()));

  AssemblyShortcuts shortcuts;
  shortcuts.hydrate = false;
  graph::Adjacency adjacency;
  std::unordered_set<std::string> split_keys;
  if (!targets->empty()) {
    if (const graph::EdgeGather* g = gather_of(request.candidate_source)) {
      auto rows = env.edges_of(*g);
      if (!rows) return fail(std::move(rows.error()));
      adjacency = graph::build_adjacency(*rows, *g);
      shortcuts.adjacency = &adjacency;
    }
    if (request.split) {
      auto admitted = split_key_set(env, **conn, request, nullptr);
      if (!admitted) return fail(std::move(admitted.error()));
      split_keys = std::move(*admitted);
      shortcuts.split_keys = &split_keys;
    }
    if (!request.value_columns.empty())
      if (auto rows = hydrate_rows(env, **conn, request, {}); !rows)
        return fail(std::move(rows.error()));
  }

  shortcuts.aggregate = false;
  std::vector<std::vector<std::string>> pooled;
  pooled.reserve(targets->size());
  ContextSetRequest one = request;
  for (Target& target : *targets) {
    if (env.ensure_not_cancelled)
      if (auto st = env.ensure_not_cancelled(); !st) return fail(std::move(st.error()));
    one.query = std::move(target.vector);
    one.exclude_key = target.key;
    auto assembled = assemble_with(env, **conn, one, current->row, shortcuts);
    if (!assembled) return fail(std::move(assembled.error()));
    pooled.push_back(std::move(assembled->keys));
  }
  auto vectors = aggregate_targets(**conn, current->row, request.aggregator, pooled);
  if (!vectors) return fail(std::move(vectors.error()));
  std::vector<store::EmbeddingPair> kept;
  for (std::size_t t = 0; t < targets->size(); ++t)
    if ((*vectors)[t]) kept.emplace_back(std::move((*targets)[t].key), std::move(*(*vectors)[t]));
  {
    std::vector<std::string_view> keys;
    keys.reserve(kept.size());
    for (const auto& [key, v] : kept) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
      return fail(TavroError::other("materialize_context: duplicate target key in context rows"));
  }
  if (key_column)
    if (auto st = check_key_column(env, request.source_id, *key_column); !st)
      return fail(std::move(st.error()));
  for (const std::string& column : request.value_columns)
    if (auto st = check_key_column(env, request.source_id, column); !st)
      return fail(std::move(st.error()));
  auto named = repo.find_embedding_table(request.source_id, request.embedding_table);
  if (!named) return fail(std::move(named.error()));

  using PD = store::ProducingDescriptor;
  PD::ContextSet descriptor;
  descriptor.encoder_id = std::string(kContextSetEncoder);
  descriptor.source_id = request.source_id;
  descriptor.embedding_table = named->table_name;
  descriptor.candidate_source = record_candidate_source(request.candidate_source);
  descriptor.value_columns = request.value_columns;
  descriptor.aggregator = request.aggregator;
  descriptor.exclude_self = request.exclude_self;
  descriptor.split = request.split;
  descriptor.dimensions = dimensions;

  store::NewResultTable table;
  table.table_name = table_name();
  table.source_id = request.source_id;
  table.kind = catalog::ResultTableKind::Model;
  table.dimensions = static_cast<std::int32_t>(dimensions);
  table.key_column = std::move(key_column);
  return env.store->write_table(std::move(table), static_cast<std::int32_t>(dimensions), kept,
                                store::FinishInputs{{store::InputAnchor::unpinned_at_instant(
                                                        request.source_id, instant_now())},
                                                    PD{std::move(descriptor)},
                                                    store::materialization_env_host()});
}

Result<catalog::ResultTableRow> materialize_recorded_context(
    const ContextEnv& env, const store::ProducingDescriptor::ContextSet& recorded,
    std::optional<std::string> key_column) {
  return materialize_context(env, ContextSetRequest::from_descriptor(recorded), recorded.dimensions,
                             std::move(key_column));
}

}  // namespace tavro::pipeline::context

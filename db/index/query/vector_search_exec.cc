#include "db/index/query/vector_search_exec.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "db/session/session.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {
namespace {

struct ExecBind final : public duckdb::TableFunctionData {
  const VectorSearchExec* exec = nullptr;
};

struct ExecState final : public duckdb::GlobalTableFunctionState {
  arrow::RecordBatch batch;
  std::int64_t next = 0;
};

duckdb::unique_ptr<duckdb::FunctionData> exec_bind(duckdb::ClientContext&,
                                                   duckdb::TableFunctionBindInput& input,
                                                   duckdb::vector<duckdb::LogicalType>& types,
                                                   duckdb::vector<std::string>& names) {
  auto bind = duckdb::make_uniq<ExecBind>();
  bind->exec = reinterpret_cast<const VectorSearchExec*>(input.inputs.at(0).GetPointer());
  if (!bind->exec) engine::throw_tavro_error(TavroError::other("VectorSearchExec: no search"));
  names = {"_row_id", "_source_id", "similarity"};
  types = {duckdb::LogicalType::VARCHAR, duckdb::LogicalType::VARCHAR, duckdb::LogicalType::FLOAT};
  return bind;
}

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> exec_init(duckdb::ClientContext&,
                                                               duckdb::TableFunctionInitInput& in) {
  const auto& bind = in.bind_data->Cast<ExecBind>();
  auto batch = bind.exec->execute();
  if (!batch) engine::throw_tavro_error(std::move(batch.error()));
  auto state = duckdb::make_uniq<ExecState>();
  state->batch = std::move(*batch);
  return state;
}

void exec_rows(duckdb::ClientContext&, duckdb::TableFunctionInput& in, duckdb::DataChunk& out) {
  auto& state = in.global_state->Cast<ExecState>();
  const std::int64_t remaining = state.batch.num_rows() - state.next;
  const auto n = static_cast<duckdb::idx_t>(
      std::min<std::int64_t>(remaining, static_cast<std::int64_t>(STANDARD_VECTOR_SIZE)));
  const arrow::Array& ids = state.batch.column(0);
  const arrow::Array& sources = state.batch.column(1);
  const arrow::Array& similarity = state.batch.column(2);
  auto id_out = duckdb::FlatVector::GetData<duckdb::string_t>(out.data[0]);
  auto source_out = duckdb::FlatVector::GetData<duckdb::string_t>(out.data[1]);
  auto sim_out = duckdb::FlatVector::GetData<float>(out.data[2]);
  for (duckdb::idx_t r = 0; r < n; ++r) {
    const auto at = state.next + static_cast<std::int64_t>(r);
    const std::string_view id = ids.bytes(at);
    const std::string_view source = sources.bytes(at);
    id_out[r] = duckdb::StringVector::AddString(out.data[0], id.data(), id.size());
    source_out[r] = duckdb::StringVector::AddString(out.data[1], source.data(), source.size());
    sim_out[r] = similarity.value<float>(at);
  }
  out.SetCardinality(n);
  state.next += static_cast<std::int64_t>(n);
}

}  // namespace

arrow::SchemaPtr VectorSearchExec::output_schema() {
  return arrow::schema({arrow::field("_row_id", arrow::utf8(), false),
                        arrow::field("_source_id", arrow::utf8(), false),
                        arrow::field("similarity", arrow::float32(), false)});
}

std::string VectorSearchExec::display() const {
  return fmt::format("VectorSearchExec: table={}, k={}", search_.table.table_name, search_.k);
}

Result<arrow::RecordBatch> VectorSearchExec::execute() const {
  if (!search_.store || !search_.session)
    return fail(TavroError::other("VectorSearchExec: no store or session to search on"));
  // The exact scan reads the table as the request's tenant reads it.
  auto conn = search_.session->connect(search_.tenant);
  if (!conn) return fail(std::move(conn.error()));
  TableSearch s;
  s.choice = search_.choice;
  s.store = search_.store.get();
  s.conn = &(*conn)->engine_connection();
  s.table = search_.table;
  s.query = search_.query;
  s.admitted = search_.admitted;
  s.k = search_.k;
  s.placement = search_.placement.get();
  db::TenantScope scope(search_.tenant);
  auto hits = search_embedding_table(s);
  if (!hits) return fail(std::move(hits.error()));
  return vector_hits_batch(*hits, search_.table.source_id, output_schema());
}

Result<arrow::RecordBatch> vector_hits_batch(const std::vector<db::ScoredRow>& hits,
                                             const std::string& source_id,
                                             arrow::SchemaPtr schema) {
  if (!schema)
    schema = arrow::schema({arrow::field("_row_id", arrow::utf8()),
                            arrow::field("_source_id", arrow::utf8()),
                            arrow::field("similarity", arrow::float32())});
  arrow::BinaryBuilder ids(arrow::utf8());
  arrow::BinaryBuilder sources(arrow::utf8());
  arrow::PrimitiveBuilder<float> similarity(arrow::float32());
  for (const auto& h : hits) {
    ids.append(h.id);
    sources.append(source_id);
    similarity.append(1.0f - h.score);
  }
  std::vector<arrow::Array> columns;
  for (arrow::ArrayBuilder* b :
       std::initializer_list<arrow::ArrayBuilder*>{&ids, &sources, &similarity}) {
    auto a = b->finish();
    if (!a) return fail(std::move(a.error()));
    columns.push_back(std::move(*a));
  }
  return arrow::RecordBatch::make(std::move(schema), std::move(columns),
                                  static_cast<std::int64_t>(hits.size()));
}

Status register_vector_search_scan(engine::Engine& engine) {
  static std::mutex mu;
  static std::vector<std::weak_ptr<engine::Engine>> registered;
  std::lock_guard lock(mu);
  std::erase_if(registered, [](const auto& e) { return e.expired(); });
  for (const auto& e : registered)
    if (e.lock().get() == &engine) return {};
  try {
    duckdb::TableFunction scan(kVectorSearchScan, {duckdb::LogicalType::POINTER}, exec_rows,
                               exec_bind, exec_init);
    duckdb::ExtensionLoader loader(engine::instance_of(engine), "tavro");
    loader.RegisterFunction(std::move(scan));
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
  registered.push_back(engine.shared_from_this());
  return {};
}

}  // namespace tavro::index

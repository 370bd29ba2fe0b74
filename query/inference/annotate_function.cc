#include "query/inference/annotate_function.h"

#include <mutex>

#include <fmt/format.h>

#include "ai/inference/model_cache.h"
#include "base/quoting.h"
#include "db/config/model_task.h"
#include "db/session/query_function.h"
#include "db/tenancy/tenant_scope.h"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "platform/engine/duckdb_access.h"
#include "query/inference/inference_chain.h"
#include "query/inference/local_backend.h"
#include "query/inference/output_columns.h"
#include "query/inference/rows_feed.h"

namespace tavro::query {

namespace {

struct AnnotateInfo final : public duckdb::TableFunctionInfo {
  explicit AnnotateInfo(AnnotateSettings s) : settings(std::move(s)) {}
  AnnotateSettings settings;
};

const AnnotateSettings& settings_of(const duckdb::TableFunctionBindInput& input) {
  return input.info->Cast<AnnotateInfo>().settings;
}

[[noreturn]] void refuse(std::string text) {
  throw duckdb::BinderException(text);
}

// The tenant the calling statement runs for: the planning thread's scope,
// else the connection's own.
std::optional<TenantId> calling_tenant(duckdb::ClientContext& context) {
  auto task = db::TaskTenancy::current();
  if (task.scope) return *task.scope;
  auto state =
      context.registered_state->Get<engine::ConnectionTenancy>(engine::kConnectionTenancyKey);
  return state ? state->bound_tenant() : std::nullopt;
}

std::shared_ptr<inference::ModelCache> session_cache(const AnnotateSettings& settings) {
  auto cache = settings.cache.lock();
  if (!cache)
    engine::throw_tavro_error(TavroError::other("annotate: the engine session has been dropped"));
  return cache;
}

struct ModelFacts {
  std::uint64_t embedding_dim = 0;
  std::optional<RegressionForm> regression_form;
};

// Runs on the binding thread: a load blocks it, never a shared pool that
// other binds could exhaust.
Result<ModelFacts> describe(inference::ModelCache& cache, const ModelSource& source, ModelTask task,
                            const std::optional<TenantId>& tenant) {
  db::TenantScope scope(tenant);
  auto bundle = cache.get_or_load_reference(source, task);
  if (!bundle) return fail(std::move(bundle.error()));
  ModelFacts facts;
  facts.embedding_dim = (*bundle)->embedding_dim();
  if (const auto* head = (*bundle)->head(); head && head->regression_form)
    facts.regression_form = *head->regression_form;
  return facts;
}

// The description's failure keeps its kind (a model refused stays a model
// error); its text says which call failed.
TavroError describe_error(std::string_view model, TavroError error) {
  if (const auto* m = error.as<TavroError::Model>()) {
    return TavroError::Model{m->model_id,
                             fmt::format("annotate: describe model '{}': {}", model, m->message)};
  }
  return TavroError::Inference{
      fmt::format("annotate: describe model '{}': {}", model, error.display())};
}

std::string_view argument_name(std::size_t i) {
  static constexpr std::string_view kNames[] = {"model", "task", "relation", "key_column"};
  return i < 4 ? kNames[i] : "content_column";
}

struct AnnotateCall {
  std::string model;
  ModelTask task = ModelTask::TextEmbedding;
  std::string relation;
  std::string key_column;
  std::vector<std::string> content_columns;
};

AnnotateCall read_call(const duckdb::vector<duckdb::Value>& inputs, std::size_t first) {
  const std::size_t count = inputs.size() - first;
  if (count < 5) {
    refuse(fmt::format(
        "annotate(model, task, relation, key_column, content_column, ...) needs at least 5 "
        "arguments, got {}",
        count));
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& v = inputs[first + i];
    if (v.IsNull() || v.type().id() != duckdb::LogicalTypeId::VARCHAR) {
      refuse(fmt::format("annotate: argument {} ({}) must be a non-null string literal", i,
                         argument_name(i)));
    }
    texts.push_back(duckdb::StringValue::Get(v));
  }
  auto task = config::parse_model_task(texts[1]);
  if (!task) refuse(fmt::format("annotate: invalid task: {}", task.error()));
  AnnotateCall call;
  call.model = texts[0];
  call.task = *task;
  call.relation = texts[2];
  call.key_column = texts[3];
  call.content_columns.assign(texts.begin() + 4, texts.end());
  return call;
}

// The relation must be a table of one of this database's own catalogs: the
// engine's views and listings (information_schema, pg_catalog, duckdb_*)
// live in its system and temporary catalogs and are refused, as is a name
// that resolves to nothing the caller may see.
void check_relation(duckdb::ClientContext& context, const std::string& relation) {
  auto refusal = [&] {
    refuse(fmt::format(
        "annotate: relation '{}' is not a table of this database: annotate reads the rows of a "
        "result, mutable or source table",
        relation));
  };
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = relation.find('.', start);
    parts.push_back(relation.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string catalog, schema, name;
  switch (parts.size()) {
    case 1: name = parts[0]; break;
    case 2:
      schema = parts[0];
      name = parts[1];
      break;
    case 3:
      catalog = parts[0];
      schema = parts[1];
      name = parts[2];
      break;
    default: refusal();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> entry;
  try {
    duckdb::Binder::BindSchemaOrCatalog(context, catalog, schema);
    entry = duckdb::Catalog::GetEntry(
        context, catalog, schema, duckdb::EntryLookupInfo(duckdb::CatalogType::TABLE_ENTRY, name),
        duckdb::OnEntryNotFound::RETURN_NULL);
  } catch (const std::exception&) {
    refusal();
  }
  if (!entry) refusal();
  const auto& home = entry->ParentCatalog();
  if (home.IsSystemCatalog() || home.IsTemporaryCatalog()) refusal();
  if (entry->type != duckdb::CatalogType::TABLE_ENTRY &&
      entry->type != duckdb::CatalogType::VIEW_ENTRY) {
    refusal();
  }
}

// SELECT "key", "content"... FROM "part"."part": names only through the
// quoting module; a content column equal to the key is selected once.
std::string inner_query(const AnnotateCall& call) {
  std::string list = quote_ident(call.key_column);
  for (const auto& c : call.content_columns) {
    if (c != call.key_column) list += ", " + quote_ident(c);
  }
  return fmt::format("SELECT {} FROM {}", list, quote_dotted_name(call.relation));
}

duckdb::unique_ptr<duckdb::TableRef> annotate_replace(duckdb::ClientContext& context,
                                                      duckdb::TableFunctionBindInput& input) {
  const auto& settings = settings_of(input);
  AnnotateCall call = read_call(input.inputs, 0);
  const ModelSource source = ModelSource::parse(call.model);
  auto cache = session_cache(settings);
  const auto tenant = calling_tenant(context);
  auto facts = describe(*cache, source, call.task, tenant);
  if (!facts) engine::throw_tavro_error(describe_error(call.model, std::move(facts.error())));
  check_relation(context, call.relation);
  const std::string inner = inner_query(call);
  if (settings.check_client_sql) {
    if (auto st = settings.check_client_sql(inner); !st) engine::throw_tavro_error(st.error());
  }
  std::string args = quote_string_literal(call.model) + ", " +
                     quote_string_literal(config::as_str(call.task)) + ", " +
                     quote_string_literal(call.key_column);
  for (const auto& c : call.content_columns) args += ", " + quote_string_literal(c);
  // The engine restores `_ordinal` order: rows may reach the chain from
  // several of its threads.
  const std::string sql =
      fmt::format("SELECT * FROM {}(({}), {}) ORDER BY {}", kAnnotateRowsFunction, inner, args,
                  quote_ident(kOrdinalColumn));
  duckdb::Parser parser;
  parser.ParseQuery(sql);
  auto select = duckdb::unique_ptr_cast<duckdb::SQLStatement, duckdb::SelectStatement>(
      std::move(parser.statements.at(0)));
  return duckdb::make_uniq<duckdb::SubqueryRef>(std::move(select));
}

// ---------------------------------------------------------------------------
// The rows function: the chain between the engine's threads.

struct RowsBind final : public duckdb::TableFunctionData {
  std::shared_ptr<const InferenceChain> chain;
  arrow::SchemaPtr input_schema;
};

Result<duckdb::LogicalType> engine_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::TypeId::Utf8: return duckdb::LogicalType(duckdb::LogicalType::VARCHAR);
    case arrow::TypeId::UInt64: return duckdb::LogicalType(duckdb::LogicalType::UBIGINT);
    case arrow::TypeId::Float32: return duckdb::LogicalType(duckdb::LogicalType::FLOAT);
    case arrow::TypeId::FixedSizeList:
      return duckdb::LogicalType::ARRAY(duckdb::LogicalType::FLOAT,
                                        static_cast<duckdb::idx_t>(type.width()));
    default:
      return fail(TavroError::other(
          fmt::format("annotate: no engine column type for {}", type.to_string())));
  }
}

duckdb::unique_ptr<duckdb::FunctionData> rows_bind(duckdb::ClientContext& context,
                                                   duckdb::TableFunctionBindInput& input,
                                                   duckdb::vector<duckdb::LogicalType>& types,
                                                   duckdb::vector<std::string>& names) {
  const auto& settings = settings_of(input);
  AnnotateCall call;
  {
    // The table argument comes first; the relation is already the input.
    duckdb::vector<duckdb::Value> texts;
    for (std::size_t i = 1; i < input.inputs.size(); ++i) {
      texts.push_back(input.inputs[i]);
      if (i == 2) texts.push_back(duckdb::Value(""));
    }
    call = read_call(texts, 0);
  }
  const ModelSource source = ModelSource::parse(call.model);
  auto cache = session_cache(settings);
  const auto tenant = calling_tenant(context);
  auto facts = describe(*cache, source, call.task, tenant);
  if (!facts)
    engine::throw_tavro_error(TavroError::Inference{"annotate: " + facts.error().display()});

  auto properties = context.GetClientProperties();
  ArrowSchema c_schema;
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, input.input_table_types, input.input_table_names,
                                        properties);
  auto input_schema = arrow::import_schema(&c_schema);
  if (!input_schema) engine::throw_tavro_error(std::move(input_schema.error()));

  InferenceSpec spec;
  spec.source = source;
  spec.task = call.task;
  spec.content_columns = call.content_columns;
  spec.key_column = call.key_column;
  spec.chunk = settings.chunk;
  if (call.task == ModelTask::TextEmbedding || call.task == ModelTask::ImageEmbedding ||
      call.task == ModelTask::AudioEmbedding) {
    spec.embedding_dim = facts->embedding_dim;
  }
  spec.regression_form = facts->regression_form;
  spec.partitions = settings.partitions;
  InferenceContext chain_context{
      cache_backend_loader(inference::InferenceContext(std::move(cache), tenant)), nullptr, {}};
  // The chain's threads stop with the statement: the call's stop and its
  // deadline reach the engine as an interrupt of this connection.
  chain_context.request.interrupted =
      [client = duckdb::weak_ptr<duckdb::ClientContext>(context.shared_from_this())] {
        auto c = client.lock();
        return !c || c->interrupted.load();
      };
  auto chain = InferenceChain::plan(*input_schema, std::move(spec), std::move(chain_context));
  if (!chain)
    engine::throw_tavro_error(TavroError::Inference{"annotate: " + chain.error().display()});
  for (const auto& f : (*chain)->output_schema()->fields()) {
    auto t = engine_type(*f->type());
    if (!t) engine::throw_tavro_error(std::move(t.error()));
    types.push_back(std::move(*t));
    names.push_back(f->name());
  }
  auto bind = duckdb::make_uniq<RowsBind>();
  bind->chain = std::move(*chain);
  bind->input_schema = std::move(*input_schema);
  return bind;
}

// One run per statement, fed and drained by however many of the engine's
// threads the input pipeline uses; the last thread to finish its input ends
// the run's input and drains what is left.
struct RowsState final : public duckdb::GlobalTableFunctionState {
  FeedShared feed;
  std::mutex mu;
  std::size_t active = 0;
};

struct RowsLocal final : public duckdb::LocalTableFunctionState {
  FeedSlot slot;
  bool finished = false;
};

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> rows_init_global(
    duckdb::ClientContext&, duckdb::TableFunctionInitInput& in) {
  auto state = duckdb::make_uniq<RowsState>();
  state->feed.run = in.bind_data->Cast<RowsBind>().chain->start();
  return state;
}

duckdb::unique_ptr<duckdb::LocalTableFunctionState> rows_init_local(
    duckdb::ExecutionContext&, duckdb::TableFunctionInitInput&,
    duckdb::GlobalTableFunctionState* global) {
  auto& state = global->Cast<RowsState>();
  std::lock_guard lock(state.mu);
  ++state.active;
  return duckdb::make_uniq<RowsLocal>();
}

void write_column(const arrow::Array& column, std::int64_t offset, std::int64_t n,
                  duckdb::Vector& out) {
  auto& validity = duckdb::FlatVector::Validity(out);
  switch (column.type()->id()) {
    case arrow::TypeId::Utf8: {
      auto* data = duckdb::FlatVector::GetData<duckdb::string_t>(out);
      for (std::int64_t i = 0; i < n; ++i) {
        if (column.is_null(offset + i)) {
          validity.SetInvalid(static_cast<duckdb::idx_t>(i));
          continue;
        }
        auto v = column.bytes(offset + i);
        data[i] = duckdb::StringVector::AddString(out, v.data(), v.size());
      }
      return;
    }
    case arrow::TypeId::UInt64: {
      auto* data = duckdb::FlatVector::GetData<std::uint64_t>(out);
      for (std::int64_t i = 0; i < n; ++i) data[i] = column.value<std::uint64_t>(offset + i);
      return;
    }
    case arrow::TypeId::Float32: {
      auto* data = duckdb::FlatVector::GetData<float>(out);
      for (std::int64_t i = 0; i < n; ++i) {
        if (column.is_null(offset + i))
          validity.SetInvalid(static_cast<duckdb::idx_t>(i));
        else
          data[i] = column.value<float>(offset + i);
      }
      return;
    }
    case arrow::TypeId::FixedSizeList: {
      const auto width = static_cast<std::int64_t>(column.type()->width());
      auto& child = duckdb::ArrayVector::GetEntry(out);
      auto* data = duckdb::FlatVector::GetData<float>(child);
      const arrow::Array values = column.child(0);
      for (std::int64_t i = 0; i < n; ++i) {
        if (column.is_null(offset + i)) validity.SetInvalid(static_cast<duckdb::idx_t>(i));
        const auto [begin, end] = column.list_range(offset + i);
        for (std::int64_t j = 0; j < width && begin + j < end; ++j)
          data[i * width + j] = values.value<float>(begin + j);
      }
      return;
    }
    default: return;
  }
}

// Moves up to one vector of the pending output into the engine's chunk.
void emit(FeedSlot& slot, duckdb::DataChunk& out) {
  const auto& batch = *slot.output;
  const auto n = std::min<std::int64_t>(batch.num_rows() - slot.output_offset,
                                        static_cast<std::int64_t>(STANDARD_VECTOR_SIZE));
  for (std::size_t c = 0; c < batch.num_columns(); ++c)
    write_column(batch.column(c), slot.output_offset, n, out.data[c]);
  out.SetCardinality(static_cast<duckdb::idx_t>(n));
  slot.output_offset += n;
  if (slot.output_offset >= batch.num_rows()) {
    slot.output.reset();
    slot.output_offset = 0;
  }
}

duckdb::OperatorResultType rows_in_out(duckdb::ExecutionContext& context,
                                       duckdb::TableFunctionInput& data, duckdb::DataChunk& input,
                                       duckdb::DataChunk& output) {
  auto& state = data.global_state->Cast<RowsState>();
  auto& local = data.local_state->Cast<RowsLocal>();
  if (context.client.interrupted) throw duckdb::InterruptException();
  auto step = feed(state.feed, local.slot, [&]() -> Result<arrow::RecordBatch> {
    const auto& bind = data.bind_data->Cast<RowsBind>();
    auto properties = context.client.GetClientProperties();
    ArrowArray c_array;
    duckdb::ArrowConverter::ToArrowArray(input, &c_array, properties, {});
    return arrow::import_record_batch(&c_array, bind.input_schema);
  });
  if (!step) engine::throw_tavro_error(std::move(step.error()));
  if (local.slot.output) emit(local.slot, output);
  return *step == FeedResult::HaveMoreOutput ? duckdb::OperatorResultType::HAVE_MORE_OUTPUT
                                             : duckdb::OperatorResultType::NEED_MORE_INPUT;
}

duckdb::OperatorFinalizeResultType rows_final(duckdb::ExecutionContext& context,
                                              duckdb::TableFunctionInput& data,
                                              duckdb::DataChunk& output) {
  auto& state = data.global_state->Cast<RowsState>();
  auto& local = data.local_state->Cast<RowsLocal>();
  if (context.client.interrupted) throw duckdb::InterruptException();
  if (!local.finished) {
    local.finished = true;
    std::lock_guard lock(state.mu);
    if (--state.active > 0) return duckdb::OperatorFinalizeResultType::FINISHED;
    state.feed.run->finish_input();
  }
  if (!local.slot.output) {
    auto more = take_output(state.feed, local.slot, true);
    if (!more) engine::throw_tavro_error(std::move(more.error()));
    if (!*more) return duckdb::OperatorFinalizeResultType::FINISHED;
  }
  if (local.slot.output) emit(local.slot, output);
  return duckdb::OperatorFinalizeResultType::HAVE_MORE_OUTPUT;
}

duckdb::InsertionOrderPreservingMap<std::string> rows_to_string(
    duckdb::TableFunctionToStringInput& input) {
  duckdb::InsertionOrderPreservingMap<std::string> out;
  if (!input.bind_data) return out;
  const auto lines = input.bind_data->Cast<RowsBind>().chain->display_lines();
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  out["Plan"] = text;
  return out;
}

}  // namespace

Result<StatementInference> collect_inference_specs(engine::Connection& conn,
                                                   std::string_view query) {
  auto& engine_conn = engine::duckdb_of(conn);
  try {
    auto plan = engine_conn.ExtractPlan(std::string(query));
    StatementInference out;
    out.tenant = calling_tenant(*engine_conn.context);
    std::vector<duckdb::LogicalOperator*> pending{plan.get()};
    while (!pending.empty()) {
      auto* op = pending.back();
      pending.pop_back();
      if (op->type == duckdb::LogicalOperatorType::LOGICAL_GET) {
        auto& get = op->Cast<duckdb::LogicalGet>();
        if (get.function.name == kAnnotateRowsFunction && get.bind_data) {
          out.specs.push_back(get.bind_data->Cast<RowsBind>().chain->spec());
        }
      }
      // Last child pushed first: children are met from first to last.
      for (auto it = op->children.rbegin(); it != op->children.rend(); ++it)
        pending.push_back(it->get());
    }
    return out;
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

db::QueryFunction annotate_function(const AnnotateSettings& settings) {
  auto fn = std::make_shared<duckdb::TableFunction>(
      std::string(kAnnotateFunction), duckdb::vector<duckdb::LogicalType>{}, nullptr, nullptr);
  fn->varargs = duckdb::LogicalType::ANY;
  fn->bind_replace = annotate_replace;
  fn->function_info = duckdb::make_shared_ptr<AnnotateInfo>(settings);
  return db::QueryFunction{db::QueryFunction::Table{std::string(kAnnotateFunction), std::move(fn)}};
}

db::QueryFunction annotate_rows_function(const AnnotateSettings& settings) {
  auto fn = std::make_shared<duckdb::TableFunction>(
      std::string(kAnnotateRowsFunction),
      duckdb::vector<duckdb::LogicalType>{duckdb::LogicalType::TABLE}, nullptr, rows_bind,
      rows_init_global, rows_init_local);
  fn->varargs = duckdb::LogicalType::ANY;
  fn->in_out_function = rows_in_out;
  fn->in_out_function_final = rows_final;
  fn->to_string = rows_to_string;
  fn->function_info = duckdb::make_shared_ptr<AnnotateInfo>(settings);
  return db::QueryFunction{
      db::QueryFunction::Table{std::string(kAnnotateRowsFunction), std::move(fn)}};
}

}  // namespace tavro::query

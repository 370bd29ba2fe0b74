#include "db/store/read/result_catalog.h"

#include <fmt/format.h>

#include <duckdb/catalog/catalog.hpp>
#include <duckdb/catalog/catalog_entry/schema_catalog_entry.hpp>
#include <duckdb/catalog/catalog_entry/table_catalog_entry.hpp>
#include <duckdb/catalog/catalog_entry/table_function_catalog_entry.hpp>
#include <duckdb/common/multi_file/multi_file_list.hpp>
#include <duckdb/common/multi_file/multi_file_reader.hpp>
#include <duckdb/execution/expression_executor.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/attached_database.hpp>
#include <duckdb/main/client_context_state.hpp>
#include <duckdb/main/database_manager.hpp>
#include <duckdb/parser/parsed_data/create_schema_info.hpp>
#include <duckdb/parser/parsed_data/create_table_info.hpp>
#include <duckdb/parser/tableref/table_function_ref.hpp>
#include <duckdb/planner/expression/bound_columnref_expression.hpp>
#include <duckdb/planner/expression/bound_constant_expression.hpp>
#include <duckdb/planner/expression_iterator.hpp>
#include <duckdb/planner/operator/logical_get.hpp>
#include <duckdb/storage/database_size.hpp>
#include <duckdb/storage/storage_extension.hpp>
#include <duckdb/storage/storage_info.hpp>
#include <duckdb/storage/table_storage_info.hpp>
#include <duckdb/transaction/transaction.hpp>
#include <duckdb/transaction/transaction_manager.hpp>

#include <duckdb/execution/execution_context.hpp>
#include <duckdb/parallel/task_scheduler.hpp>
#include <duckdb/parallel/thread_context.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "db/storage/parquet.h"
#include "db/store/read/deletion_mask.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/arrow/ipc.h"
#include "platform/engine/duckdb_access.h"
#include "platform/objstore/duckdb_file_system.h"

namespace tavro::store {
namespace {

using duckdb::idx_t;
using duckdb::make_uniq;
using duckdb::unique_ptr;

constexpr const char* kStorageType = "tavro_results";
constexpr const char* kSchemaName = "main";
constexpr std::string_view kRowId = "_row_id";

// ---------------------------------------------------------------------------
// Reading Parquet objects by their exact names.

// Hands the engine's Parquet reader the listed objects as they are: a name
// holding '*', '?' or '[' is an object name, never a pattern.
class ExactFileReader final : public duckdb::MultiFileReader {
 public:
  duckdb::shared_ptr<duckdb::MultiFileList> CreateFileList(duckdb::ClientContext&,
                                                           const duckdb::vector<std::string>& paths,
                                                           const duckdb::FileGlobInput&) override {
    duckdb::vector<duckdb::OpenFileInfo> files;
    for (const auto& path : paths) files.emplace_back(path);
    return duckdb::make_shared_ptr<duckdb::SimpleMultiFileList>(std::move(files));
  }
  unique_ptr<duckdb::MultiFileReader> Copy() const override {
    auto copy = make_uniq<ExactFileReader>();
    copy->function_name = function_name;
    return copy;
  }
};

unique_ptr<duckdb::MultiFileReader> exact_file_reader(const duckdb::TableFunction&) {
  return make_uniq<ExactFileReader>();
}

// The engine's Parquet scan, reading exactly the given objects.
struct ParquetScan {
  duckdb::TableFunction function;
  unique_ptr<duckdb::FunctionData> bind_data;
  duckdb::vector<duckdb::LogicalType> types;
  duckdb::vector<std::string> names;
};

ParquetScan bind_parquet(duckdb::ClientContext& context,
                         const std::vector<FragmentScan>& fragments) {
  auto& entry = duckdb::Catalog::GetEntry<duckdb::TableFunctionCatalogEntry>(
      context, SYSTEM_CATALOG, DEFAULT_SCHEMA, "read_parquet");
  ParquetScan scan;
  scan.function = entry.functions.GetFunctionByArguments(
      context, {duckdb::LogicalType::LIST(duckdb::LogicalType::VARCHAR)});
  scan.function.get_multi_file_reader = exact_file_reader;

  duckdb::vector<duckdb::Value> files;
  for (const auto& f : fragments) files.emplace_back(f.url);
  duckdb::vector<duckdb::Value> inputs{
      duckdb::Value::LIST(duckdb::LogicalType::VARCHAR, std::move(files))};
  // Object names are not partition paths: "x=1" in a directory name adds
  // no column.
  duckdb::named_parameter_map_t named{{"hive_partitioning", duckdb::Value::BOOLEAN(false)}};
  duckdb::vector<duckdb::LogicalType> input_types;
  duckdb::vector<std::string> input_names;
  duckdb::TableFunctionRef ref;
  duckdb::TableFunctionBindInput input(inputs, named, input_types, input_names,
                                       scan.function.function_info.get(), nullptr, scan.function,
                                       ref);
  scan.bind_data = scan.function.bind(context, input, scan.types, scan.names);
  return scan;
}

duckdb::LogicalType logical_type(const ScanColumn& column) {
  return duckdb::TransformStringToLogicalType(column.type);
}

// ---------------------------------------------------------------------------
// The masked scan.

struct ResultScanData final : public duckdb::TableFunctionData {
  TableProviderPtr provider;  // keeps the fragments and the mask alive
  duckdb::optional_ptr<duckdb::TableCatalogEntry> table;
  duckdb::TableFunction inner;
  unique_ptr<duckdb::FunctionData> inner_bind;
  // Per fragment (the reader's file index): the version that wrote it.
  std::vector<std::int64_t> versions;
  std::shared_ptr<const DeletionMaskSet> mask;
  std::shared_ptr<MaskPositions> positions;
  std::vector<FragmentScan> fragments;
  // Per column: its type in the objects, and whether the table declares
  // another type it is cast to (an array the objects hold as a list).
  duckdb::vector<duckdb::LogicalType> file_types;
  std::vector<bool> cast_columns;
  // Per fragment: whether the mask can hide any of its rows.
  std::vector<bool> fragment_masked;
  // Some fragment's rows can be hidden by the mask.
  bool masked = false;
  std::optional<idx_t> row_id_column;
  // The fragments the reader reads, by their places in `fragments`, when
  // the query's conditions on the fragment column rule some out (the
  // reader numbers its objects from 0 again); none are left to read.
  std::optional<std::vector<std::size_t>> places;
  bool nothing = false;

  unique_ptr<duckdb::FunctionData> Copy() const override {
    auto copy = make_uniq<ResultScanData>();
    copy->provider = provider;
    copy->table = table;
    copy->inner = inner;
    copy->inner_bind = inner_bind ? inner_bind->Copy() : nullptr;
    copy->versions = versions;
    copy->mask = mask;
    copy->positions = positions;
    copy->fragments = fragments;
    copy->file_types = file_types;
    copy->cast_columns = cast_columns;
    copy->fragment_masked = fragment_masked;
    copy->masked = masked;
    copy->row_id_column = row_id_column;
    copy->places = places;
    copy->nothing = nothing;
    return copy;
  }
  bool Equals(const duckdb::FunctionData& other) const override {
    const auto& o = other.Cast<ResultScanData>();
    return provider == o.provider && table == o.table;
  }
};

struct ResultScanGlobal final : public duckdb::GlobalTableFunctionState {
  unique_ptr<duckdb::GlobalTableFunctionState> inner;
  duckdb::vector<duckdb::ColumnIndex> inner_columns;
  duckdb::vector<duckdb::LogicalType> inner_types;
  idx_t outputs = 0;
  idx_t row_number_slot = 0;
  idx_t file_slot = 0;
  // Per fragment, the ascending positions of the rows the mask hides.
  const MaskPositions::Lists* hidden = nullptr;
  bool masked = false;
  // Some column the query reads is cast from its type in the objects.
  bool casts = false;
  // Some column the query reads is the fragment's place, which the reader
  // numbers among the fragments it reads.
  bool renumbers = false;
  // The threads the rows of the fragments read are worth; none when a
  // fragment's rows are not known.
  std::optional<idx_t> worth_threads;

  idx_t MaxThreads() const override {
    const idx_t threads = inner ? inner->MaxThreads() : 1;
    return worth_threads ? std::min(threads, *worth_threads) : threads;
  }
};

// One thread per row group's worth of rows, as the engine plans a table of
// its own, and one per object in a remote store, whose round trips then
// overlap. The reader starts every thread it has on a list of several
// objects, however few rows they hold, so a table of many small local
// fragments would pay for waking and joining them all.
std::optional<idx_t> threads_worth(const ResultScanData& data) {
  std::uint64_t rows = 0;
  idx_t remote = 0;
  auto add = [&](const FragmentScan& f) {
    if (!f.rows) return false;
    rows += *f.rows;
    remote += f.remote;
    return true;
  };
  if (data.places) {
    for (auto place : *data.places)
      if (!add(data.fragments.at(place))) return std::nullopt;
  } else {
    for (const auto& f : data.fragments)
      if (!add(f)) return std::nullopt;
  }
  return std::max<idx_t>({1, remote, (rows + DEFAULT_ROW_GROUP_SIZE - 1) / DEFAULT_ROW_GROUP_SIZE});
}

struct ResultScanLocal final : public duckdb::LocalTableFunctionState {
  unique_ptr<duckdb::LocalTableFunctionState> inner;
  duckdb::DataChunk scratch;
  duckdb::SelectionVector keep{STANDARD_VECTOR_SIZE};
};

duckdb::LogicalType inner_column_type(const ResultScanData& data,
                                      const duckdb::ColumnIndex& column) {
  auto id = column.GetPrimaryIndex();
  if (id == duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX)
    return duckdb::LogicalType::UBIGINT;
  if (id == duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_ROW_NUMBER)
    return duckdb::LogicalType::BIGINT;
  if (id == duckdb::COLUMN_IDENTIFIER_EMPTY) return duckdb::LogicalType::BOOLEAN;
  return data.file_types.at(id);
}

[[noreturn]] void refuse_row_id(const ResultScanData& data) {
  throw duckdb::BinderException("result table \"%s\" has no rowid; its rows are named by %s",
                                data.table->name, std::string(kRowId));
}

// A condition on the engine's rowid is refused before it becomes a filter
// of the scan: the engine would plan it as a filter on a column the scan
// does not have, and fail inside its planner.
//
// A condition that reads the fragment column and nothing else is decided
// here, once per fragment, and taken out of the engine's hands: the scan
// then reads only the fragments it lets through.
void result_scan_pushdown_filters(duckdb::ClientContext& context, duckdb::LogicalGet& get,
                                  duckdb::FunctionData* bind,
                                  duckdb::vector<unique_ptr<duckdb::Expression>>& filters) {
  const auto& ids = get.GetColumnIds();
  auto& data = bind->Cast<ResultScanData>();
  const auto reads_fragment = [&](const duckdb::Expression& e) {
    if (e.GetExpressionClass() != duckdb::ExpressionClass::BOUND_COLUMN_REF) return false;
    const auto& binding = e.Cast<duckdb::BoundColumnRefExpression>().binding;
    return binding.table_index == get.table_index && binding.column_index < ids.size() &&
           ids[binding.column_index].GetPrimaryIndex() ==
               duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX;
  };
  // Whether the expression reads the fragment column and no other.
  std::function<void(const duckdb::Expression&, bool&, bool&)> scan_refs =
      [&](const duckdb::Expression& e, bool& fragment, bool& other) {
        if (e.GetExpressionClass() == duckdb::ExpressionClass::BOUND_COLUMN_REF) {
          (reads_fragment(e) ? fragment : other) = true;
          return;
        }
        if (e.GetExpressionClass() == duckdb::ExpressionClass::BOUND_REF) other = true;
        duckdb::ExpressionIterator::EnumerateChildren(
            e, [&](const duckdb::Expression& child) { scan_refs(child, fragment, other); });
      };
  std::function<void(unique_ptr<duckdb::Expression>&, std::uint64_t)> substitute =
      [&](unique_ptr<duckdb::Expression>& e, std::uint64_t place) {
        if (reads_fragment(*e)) {
          e = make_uniq<duckdb::BoundConstantExpression>(duckdb::Value::UBIGINT(place));
          return;
        }
        duckdb::ExpressionIterator::EnumerateChildren(
            *e, [&](unique_ptr<duckdb::Expression>& child) { substitute(child, place); });
      };
  const std::vector<FragmentScan>& all = data.fragments;
  std::vector<bool> read(all.size(), true);
  if (data.places) {
    std::fill(read.begin(), read.end(), false);
    for (auto place : *data.places) read[place] = true;
  }
  if (data.nothing) std::fill(read.begin(), read.end(), false);
  bool decided_any = false;
  for (auto it = filters.begin(); it != filters.end();) {
    bool fragment = false, other = false;
    scan_refs(**it, fragment, other);
    if (!fragment || other || (*it)->IsVolatile()) {
      ++it;
      continue;
    }
    for (std::size_t place = 0; place < all.size(); ++place) {
      if (!read[place]) continue;
      auto decided = (*it)->Copy();
      substitute(decided, place);
      duckdb::Value value;
      // Left to the engine, such a condition would become a filter of the
      // reader on a column it does not plan for.
      if (!duckdb::ExpressionExecutor::TryEvaluateScalar(context, *decided, value))
        throw duckdb::BinderException(
            "result table \"%s\": a condition on %s alone must be decidable before the scan",
            data.table->name, std::string(kFragmentColumn));
      read[place] = !value.IsNull() && value.DefaultTryCastAs(duckdb::LogicalType::BOOLEAN) &&
                    duckdb::BooleanValue::Get(value);
    }
    decided_any = true;
    it = filters.erase(it);
  }
  if (decided_any) {
    std::vector<std::size_t> places;
    std::vector<FragmentScan> subset;
    for (std::size_t place = 0; place < all.size(); ++place) {
      if (!read[place]) continue;
      places.push_back(place);
      subset.push_back(all[place]);
    }
    data.nothing = places.empty();
    if (!data.nothing && places.size() < all.size()) {
      auto scan = bind_parquet(context, subset);
      if (scan.function.get_virtual_columns)
        (void)scan.function.get_virtual_columns(context, scan.bind_data.get());
      data.inner_bind = std::move(scan.bind_data);
      data.places = std::move(places);
    }
  }
  for (auto& filter : filters) {
    duckdb::ExpressionIterator::EnumerateExpression(filter, [&](duckdb::Expression& e) {
      if (e.GetExpressionClass() != duckdb::ExpressionClass::BOUND_COLUMN_REF) return;
      const auto& binding = e.Cast<duckdb::BoundColumnRefExpression>().binding;
      if (binding.table_index == get.table_index && binding.column_index < ids.size() &&
          ids[binding.column_index].GetPrimaryIndex() == duckdb::COLUMN_IDENTIFIER_ROW_ID)
        refuse_row_id(bind->Cast<ResultScanData>());
    });
  }
}

// Reads the `_row_id`s of the fragments the mask can reach, on the engine's
// threads' worth of workers, and notes the position of every row it hides.
MaskPositions::Lists resolve_mask_positions(duckdb::ClientContext& context,
                                            const ResultScanData& data) {
  MaskPositions::Lists lists(data.fragments.size());
  std::vector<FragmentScan> reach;
  std::vector<std::size_t> back;  // reach index -> fragment index
  for (std::size_t i = 0; i < data.fragments.size(); ++i) {
    if (!data.fragment_masked[i]) continue;
    reach.push_back(data.fragments[i]);
    back.push_back(i);
  }
  if (reach.empty()) return lists;
  auto scan = bind_parquet(context, reach);
  if (scan.function.get_virtual_columns)
    (void)scan.function.get_virtual_columns(context, scan.bind_data.get());
  idx_t row_id = scan.names.size();
  for (idx_t i = 0; i < scan.names.size(); ++i)
    if (scan.names[i] == kRowId) row_id = i;
  if (row_id == scan.names.size())
    throw duckdb::IOException("result table \"%s\": its objects have no %s column",
                              data.table->name, std::string(kRowId));
  duckdb::vector<duckdb::ColumnIndex> columns{
      duckdb::ColumnIndex(row_id),
      duckdb::ColumnIndex(duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX),
      duckdb::ColumnIndex(duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_ROW_NUMBER)};
  const duckdb::vector<duckdb::LogicalType> types{scan.types[row_id], duckdb::LogicalType::UBIGINT,
                                                  duckdb::LogicalType::BIGINT};
  duckdb::vector<idx_t> no_projection;
  duckdb::TableFunctionInitInput input(scan.bind_data.get(), columns, no_projection, nullptr);
  auto global = scan.function.init_global(context, input);

  std::mutex merge;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      duckdb::ThreadContext thread(context);
      duckdb::ExecutionContext exec(context, thread, nullptr);
      unique_ptr<duckdb::LocalTableFunctionState> local;
      if (scan.function.init_local) local = scan.function.init_local(exec, input, global.get());
      MaskPositions::Lists found(lists.size());
      duckdb::DataChunk chunk;
      chunk.Initialize(context, types);
      duckdb::Vector text{duckdb::LogicalType::VARCHAR};
      while (true) {
        if (context.interrupted) throw duckdb::InterruptException();
        chunk.Reset();
        duckdb::TableFunctionInput in(scan.bind_data.get(), local.get(), global.get());
        scan.function.function(context, in, chunk);
        const idx_t count = chunk.size();
        if (count == 0) break;
        duckdb::Vector* ids = &chunk.data[0];
        if (ids->GetType().id() != duckdb::LogicalTypeId::VARCHAR) {
          text.Initialize(false, count);
          duckdb::VectorOperations::DefaultCast(*ids, text, count, true);
          ids = &text;
        }
        duckdb::UnifiedVectorFormat id_format, file_format, pos_format;
        ids->ToUnifiedFormat(count, id_format);
        chunk.data[1].ToUnifiedFormat(count, file_format);
        chunk.data[2].ToUnifiedFormat(count, pos_format);
        auto id_values = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(id_format);
        auto files = duckdb::UnifiedVectorFormat::GetData<std::uint64_t>(file_format);
        auto rows = duckdb::UnifiedVectorFormat::GetData<std::int64_t>(pos_format);
        for (idx_t r = 0; r < count; ++r) {
          const idx_t at = id_format.sel->get_index(r);
          // A row without an id is never hidden: the mask cannot name it.
          if (!id_format.validity.RowIsValid(at)) continue;
          const std::size_t fragment = back.at(files[file_format.sel->get_index(r)]);
          const auto& id = id_values[at];
          if (data.mask->hides(std::string_view(id.GetData(), id.GetSize()),
                               data.versions[fragment]))
            found[fragment].push_back(rows[pos_format.sel->get_index(r)]);
        }
      }
      std::lock_guard lock(merge);
      for (std::size_t i = 0; i < found.size(); ++i)
        lists[i].insert(lists[i].end(), found[i].begin(), found[i].end());
    } catch (...) {
      std::lock_guard lock(merge);
      if (!failure) failure = std::current_exception();
    }
  };
  const auto workers = std::max<idx_t>(
      1, std::min<idx_t>(global->MaxThreads(),
                         duckdb::TaskScheduler::GetScheduler(context).NumberOfThreads()));
  std::vector<std::thread> threads;
  for (idx_t i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  for (auto& list : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return lists;
}

unique_ptr<duckdb::GlobalTableFunctionState> result_scan_init_global(
    duckdb::ClientContext& context, duckdb::TableFunctionInitInput& input) {
  const auto& data = input.bind_data->Cast<ResultScanData>();
  for (const auto& column : input.column_indexes)
    if (column.GetPrimaryIndex() == duckdb::COLUMN_IDENTIFIER_ROW_ID) refuse_row_id(data);
  auto state = make_uniq<ResultScanGlobal>();
  state->inner_columns = input.column_indexes;
  state->outputs = input.column_indexes.size();
  state->masked = data.masked;
  if (state->masked) {
    state->hidden = &data.positions->get([&] { return resolve_mask_positions(context, data); });
    // An entry whose id no fragment holds hides nothing.
    state->masked = std::any_of(state->hidden->begin(), state->hidden->end(),
                                [](const auto& list) { return !list.empty(); });
  }
  if (state->masked) {
    // The mask needs each row's position and the fragment it came from,
    // whether the query asked for them or not.
    state->file_slot = state->inner_columns.size();
    state->inner_columns.emplace_back(duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX);
    state->row_number_slot = state->inner_columns.size();
    state->inner_columns.emplace_back(duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_ROW_NUMBER);
  }
  if (data.places)
    for (idx_t i = 0; i < state->outputs; ++i)
      state->renumbers =
          state->renumbers || state->inner_columns[i].GetPrimaryIndex() ==
                                  duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX;
  for (const auto& column : state->inner_columns)
    state->inner_types.push_back(inner_column_type(data, column));
  for (idx_t i = 0; i < state->outputs; ++i) {
    const auto id = state->inner_columns[i].GetPrimaryIndex();
    if (id < data.cast_columns.size() && data.cast_columns[id]) state->casts = true;
  }
  duckdb::vector<idx_t> no_projection;
  duckdb::TableFunctionInitInput inner_input(data.inner_bind.get(), state->inner_columns,
                                             no_projection, input.filters, input.sample_options,
                                             input.op);
  state->inner = data.inner.init_global(context, inner_input);
  state->worth_threads = threads_worth(data);
  return state;
}

unique_ptr<duckdb::LocalTableFunctionState> result_scan_init_local(
    duckdb::ExecutionContext& context, duckdb::TableFunctionInitInput& input,
    duckdb::GlobalTableFunctionState* global) {
  const auto& data = input.bind_data->Cast<ResultScanData>();
  auto& g = global->Cast<ResultScanGlobal>();
  auto state = make_uniq<ResultScanLocal>();
  duckdb::vector<idx_t> no_projection;
  duckdb::TableFunctionInitInput inner_input(data.inner_bind.get(), g.inner_columns, no_projection,
                                             input.filters, input.sample_options, input.op);
  if (data.inner.init_local)
    state->inner = data.inner.init_local(context, inner_input, g.inner.get());
  if (g.masked || g.casts || g.renumbers) state->scratch.Initialize(context.client, g.inner_types);
  return state;
}

// Keeps the rows of the scratch chunk that the mask does not hide; returns
// how many. Positions rise within a fragment's run of rows, so one cursor
// into the fragment's hidden positions walks forward with them.
idx_t select_live_rows(ResultScanGlobal& g, ResultScanLocal& l) {
  const idx_t count = l.scratch.size();
  duckdb::UnifiedVectorFormat file_format;
  l.scratch.data[g.file_slot].ToUnifiedFormat(count, file_format);
  auto files = duckdb::UnifiedVectorFormat::GetData<std::uint64_t>(file_format);
  duckdb::UnifiedVectorFormat row_format;
  l.scratch.data[g.row_number_slot].ToUnifiedFormat(count, row_format);
  auto rows = duckdb::UnifiedVectorFormat::GetData<std::int64_t>(row_format);

  const std::vector<std::int64_t>* hidden = nullptr;
  std::vector<std::int64_t>::const_iterator next;
  std::size_t current = 0;
  std::int64_t last = 0;
  idx_t kept = 0;
  for (idx_t row = 0; row < count; ++row) {
    const auto file = static_cast<std::size_t>(files[file_format.sel->get_index(row)]);
    const std::int64_t at = rows[row_format.sel->get_index(row)];
    if (!hidden || file != current || at < last) {
      current = file;
      hidden = &g.hidden->at(file);
      next = std::lower_bound(hidden->begin(), hidden->end(), at);
    }
    last = at;
    while (next != hidden->end() && *next < at) ++next;
    if (next == hidden->end() || *next != at) l.keep.set_index(kept++, row);
  }
  return kept;
}

// The reader numbers the fragments it reads from 0; the fragment columns
// of the chunk are given their places in the version's list instead.
void renumber_places(const std::vector<std::size_t>& places, const ResultScanGlobal& g,
                     duckdb::DataChunk& chunk) {
  const idx_t count = chunk.size();
  for (idx_t c = 0; c < g.inner_columns.size(); ++c) {
    if (g.inner_columns[c].GetPrimaryIndex() !=
        duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX)
      continue;
    duckdb::UnifiedVectorFormat format;
    chunk.data[c].ToUnifiedFormat(count, format);
    auto read = duckdb::UnifiedVectorFormat::GetData<std::uint64_t>(format);
    duckdb::Vector mapped(duckdb::LogicalType::UBIGINT, count);
    auto out = duckdb::FlatVector::GetData<std::uint64_t>(mapped);
    for (idx_t r = 0; r < count; ++r) out[r] = places.at(read[format.sel->get_index(r)]);
    chunk.data[c].Reference(mapped);
  }
}

void result_scan(duckdb::ClientContext& context, duckdb::TableFunctionInput& input,
                 duckdb::DataChunk& output) {
  const auto& data = input.bind_data->Cast<ResultScanData>();
  auto& g = input.global_state->Cast<ResultScanGlobal>();
  auto& l = input.local_state->Cast<ResultScanLocal>();
  if (!l.inner && data.inner.init_local) return;
  if (data.nothing) {
    output.SetCardinality(0);
    return;
  }
  duckdb::TableFunctionInput inner_input(data.inner_bind.get(), l.inner.get(), g.inner.get());
  if (!g.masked && !g.casts && !g.renumbers) {
    data.inner.function(context, inner_input, output);
    return;
  }
  // An empty output ends the scan: read on until rows survive the mask or
  // the fragments are exhausted.
  while (true) {
    l.scratch.Reset();
    data.inner.function(context, inner_input, l.scratch);
    const idx_t count = l.scratch.size();
    if (count == 0) {
      output.SetCardinality(0);
      return;
    }
    if (data.places) renumber_places(*data.places, g, l.scratch);
    const idx_t kept = g.masked ? select_live_rows(g, l) : count;
    if (kept == 0) continue;
    // A chunk the mask leaves whole is passed on as it is.
    const bool sliced = g.masked && kept < count;
    for (idx_t c = 0; c < g.outputs; ++c) {
      auto& source = l.scratch.data[c];
      const auto id = g.inner_columns[c].GetPrimaryIndex();
      const bool cast = id < data.cast_columns.size() && data.cast_columns[id];
      if (sliced && cast) {
        duckdb::Vector live(source, l.keep, kept);
        duckdb::VectorOperations::Cast(context, live, output.data[c], kept);
      } else if (sliced) {
        output.data[c].Slice(source, l.keep, kept);
      } else if (cast) {
        duckdb::VectorOperations::Cast(context, source, output.data[c], kept);
      } else {
        output.data[c].Reference(source);
      }
    }
    output.SetCardinality(kept);
    return;
  }
}

bool result_scan_pushdown_type(const duckdb::FunctionData& bind, idx_t column) {
  // A filter on a cast column is the engine's to apply, on the cast value.
  const auto& data = bind.Cast<ResultScanData>();
  return column >= data.cast_columns.size() || !data.cast_columns[column];
}

unique_ptr<duckdb::NodeStatistics> result_scan_cardinality(duckdb::ClientContext& context,
                                                           const duckdb::FunctionData* bind) {
  const auto& data = bind->Cast<ResultScanData>();
  if (!data.inner.cardinality) return nullptr;
  return data.inner.cardinality(context, data.inner_bind.get());
}

double result_scan_progress(duckdb::ClientContext& context, const duckdb::FunctionData* bind,
                            const duckdb::GlobalTableFunctionState* global) {
  const auto& data = bind->Cast<ResultScanData>();
  const auto& g = global->Cast<ResultScanGlobal>();
  if (!data.inner.table_scan_progress) return -1;
  return data.inner.table_scan_progress(context, data.inner_bind.get(), g.inner.get());
}

duckdb::OperatorPartitionData result_scan_partition(duckdb::ClientContext& context,
                                                    duckdb::TableFunctionGetPartitionInput& input) {
  const auto& data = input.bind_data->Cast<ResultScanData>();
  auto& g = input.global_state->Cast<ResultScanGlobal>();
  auto& l = input.local_state->Cast<ResultScanLocal>();
  if (!l.inner) return duckdb::OperatorPartitionData(0);
  duckdb::TableFunctionGetPartitionInput inner(data.inner_bind.get(), l.inner.get(), g.inner.get(),
                                               input.partition_info);
  return data.inner.get_partition_data(context, inner);
}

duckdb::BindInfo result_scan_bind_info(const duckdb::optional_ptr<duckdb::FunctionData> bind) {
  auto& data = bind->Cast<ResultScanData>();
  return duckdb::BindInfo(const_cast<duckdb::TableCatalogEntry&>(*data.table));
}

// What EXPLAIN shows of a scan: the table, its fragments, and one
// "MaskExec: version=<v>" per fragment whose rows the mask can hide.
duckdb::InsertionOrderPreservingMap<std::string> result_scan_to_string(
    duckdb::TableFunctionToStringInput& input) {
  duckdb::InsertionOrderPreservingMap<std::string> result;
  const auto& data = input.bind_data->Cast<ResultScanData>();
  result["Table"] = fmt::format("{}{}", kResultKeyPrefix, data.table->name);
  result["Fragments"] = std::to_string(data.versions.size());
  if (data.masked) {
    std::string masked;
    for (std::size_t i = 0; i < data.versions.size(); ++i) {
      if (!data.fragment_masked[i]) continue;
      const std::int64_t version = data.versions[i];
      if (!masked.empty()) masked += "\n";
      masked += fmt::format("version={}", version);
    }
    result["MaskExec"] = masked;
  }
  return result;
}

duckdb::TableFunction result_scan_function() {
  duckdb::TableFunction f("tavro_result_scan", {}, result_scan, nullptr, result_scan_init_global,
                          result_scan_init_local);
  f.projection_pushdown = true;
  // The Parquet reader applies every pushed filter itself.
  f.filter_pushdown = true;
  f.filter_prune = false;
  f.cardinality = result_scan_cardinality;
  f.table_scan_progress = result_scan_progress;
  f.get_partition_data = result_scan_partition;
  f.get_bind_info = result_scan_bind_info;
  f.to_string = result_scan_to_string;
  f.supports_pushdown_type = result_scan_pushdown_type;
  f.pushdown_complex_filter = result_scan_pushdown_filters;
  return f;
}

// ---------------------------------------------------------------------------
// The catalog.

class ResultCatalog;

// Whether the table declares an array whose objects hold it as a list of
// the same elements (the Parquet reader gives FLOAT[N] back as FLOAT[]).
bool array_of_list(const duckdb::LogicalType& declared, const duckdb::LogicalType& stored) {
  return declared.id() == duckdb::LogicalTypeId::ARRAY &&
         stored.id() == duckdb::LogicalTypeId::LIST &&
         duckdb::ArrayType::GetChildType(declared) == duckdb::ListType::GetChildType(stored);
}

class ResultTableCatalogEntry final : public duckdb::TableCatalogEntry {
 public:
  ResultTableCatalogEntry(duckdb::Catalog& catalog, duckdb::SchemaCatalogEntry& schema,
                          duckdb::CreateTableInfo& info, TableProviderPtr provider)
      : duckdb::TableCatalogEntry(catalog, schema, info), provider_(std::move(provider)) {}

  unique_ptr<duckdb::BaseStatistics> GetStatistics(duckdb::ClientContext&,
                                                   duckdb::column_t) override {
    return nullptr;
  }

  duckdb::TableFunction GetScanFunction(duckdb::ClientContext& context,
                                        unique_ptr<duckdb::FunctionData>& bind_data) override {
    if (const auto* placeholder = std::get_if<PlaceholderProvider>(provider_.get()))
      engine::throw_tavro_error(placeholder->error());
    auto data = make_uniq<ResultScanData>();
    data->provider = provider_;
    data->table = this;
    std::vector<FragmentScan> fragments;
    if (const auto* masked = std::get_if<MaskedTableProvider>(provider_.get())) {
      fragments = masked->fragments;
      data->mask = masked->mask;
      data->positions = masked->positions;
      data->fragments = masked->fragments;
      for (const auto& f : fragments) {
        data->versions.push_back(f.version);
        data->fragment_masked.push_back(masked->mask_affects(f.version));
        data->masked = data->masked || data->fragment_masked.back();
      }
      if (data->masked) {
        for (idx_t i = 0; i < masked->schema->size(); ++i)
          if ((*masked->schema)[i].name == kRowId) data->row_id_column = i;
        if (!data->row_id_column)
          throw duckdb::BinderException("result table \"%s\" has no %s column", name,
                                        std::string(kRowId));
      }
    } else {
      const auto& listing = std::get<ListingTableProvider>(*provider_);
      fragments.push_back(FragmentScan{listing.url, 0});
      data->fragments = fragments;
    }
    auto parquet = bind_parquet(context, fragments);
    // Every fragment of a version must read as the registered columns.
    const auto& columns = GetColumns();
    if (parquet.types.size() != columns.LogicalColumnCount())
      throw duckdb::IOException("result table \"%s\": its objects no longer match its schema",
                                name);
    for (idx_t i = 0; i < parquet.types.size(); ++i) {
      const auto& column = columns.GetColumn(duckdb::LogicalIndex(i));
      const bool same = parquet.types[i] == column.Type();
      if (parquet.names[i] != column.Name() ||
          (!same && !array_of_list(column.Type(), parquet.types[i])))
        throw duckdb::IOException("result table \"%s\": its objects no longer match its schema",
                                  name);
      data->cast_columns.push_back(!same);
    }
    data->file_types = parquet.types;
    if (parquet.function.get_virtual_columns)
      (void)parquet.function.get_virtual_columns(context, parquet.bind_data.get());
    data->inner = std::move(parquet.function);
    data->inner_bind = std::move(parquet.bind_data);
    bind_data = std::move(data);
    return result_scan_function();
  }

  duckdb::virtual_column_map_t GetVirtualColumns() const override {
    duckdb::virtual_column_map_t columns;
    columns.insert(std::make_pair(duckdb::COLUMN_IDENTIFIER_EMPTY,
                                  duckdb::TableColumn("", duckdb::LogicalType::BOOLEAN)));
    // The reader numbers the objects in the order the scan lists them,
    // which is the version's order of its fragments.
    columns.insert(std::make_pair(
        duckdb::MultiFileReader::COLUMN_IDENTIFIER_FILE_INDEX,
        duckdb::TableColumn(std::string(kFragmentColumn), duckdb::LogicalType::UBIGINT)));
    // Known to the binder only so that an UPDATE or DELETE gets as far as
    // the catalog's refusal; a scan never reads it.
    columns.insert(std::make_pair(duckdb::COLUMN_IDENTIFIER_ROW_ID,
                                  duckdb::TableColumn("rowid", duckdb::LogicalType::ROW_TYPE)));
    return columns;
  }

  duckdb::TableStorageInfo GetStorageInfo(duckdb::ClientContext&) override { return {}; }

  const TableProviderPtr& provider() const { return provider_; }

 private:
  TableProviderPtr provider_;
};

[[noreturn]] void refuse_change() {
  throw duckdb::PermissionException(
      "result tables change only through the store's statements (CREATE TABLE AS, DROP TABLE, "
      "INSERT, UPDATE, DELETE)");
}

// The statement's own tenancy: the task's when it has one, else the
// connection's binding.
db::TaskTenancy statement_tenancy(duckdb::ClientContext& context) {
  auto task = db::TaskTenancy::current();
  if (task.unscoped || task.scope) return task;
  auto state =
      context.registered_state->Get<engine::ConnectionTenancy>(engine::kConnectionTenancyKey);
  task.scope = state ? state->bound_tenant() : std::nullopt;
  return task;
}

// The entries a transaction has bound: a statement keeps reading the
// provider it started with, however the registry changes meanwhile.
class ResultTransaction final : public duckdb::Transaction {
 public:
  ResultTransaction(duckdb::TransactionManager& manager, duckdb::ClientContext& context)
      : duckdb::Transaction(manager, context) {}

  std::map<std::string, unique_ptr<ResultTableCatalogEntry>, std::less<>> entries;
};

class ResultSchemaEntry final : public duckdb::SchemaCatalogEntry {
 public:
  ResultSchemaEntry(duckdb::Catalog& catalog, duckdb::CreateSchemaInfo& info,
                    std::shared_ptr<ResultTableSchemaProvider> tables)
      : duckdb::SchemaCatalogEntry(catalog, info), tables_(std::move(tables)) {}

  duckdb::optional_ptr<duckdb::CatalogEntry> LookupEntry(
      duckdb::CatalogTransaction transaction, const duckdb::EntryLookupInfo& info) override {
    if (info.GetCatalogType() != duckdb::CatalogType::TABLE_ENTRY || !transaction.HasContext())
      return nullptr;
    return table_entry(transaction.GetContext(), info.GetEntryName());
  }

  void Scan(duckdb::ClientContext& context, duckdb::CatalogType type,
            const std::function<void(duckdb::CatalogEntry&)>& callback) override {
    if (type != duckdb::CatalogType::TABLE_ENTRY) return;
    std::vector<std::string> keys;
    {
      db::TaskTenancy::Enter enter(statement_tenancy(context));
      keys = tables_->table_names();
    }
    for (const auto& key : keys) {
      auto entry = table_entry(context, key.substr(kResultKeyPrefix.size()));
      if (entry) callback(*entry);
    }
  }
  void Scan(duckdb::CatalogType, const std::function<void(duckdb::CatalogEntry&)>&) override {}

  duckdb::optional_ptr<duckdb::CatalogEntry> CreateIndex(duckdb::CatalogTransaction,
                                                         duckdb::CreateIndexInfo&,
                                                         duckdb::TableCatalogEntry&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateFunction(duckdb::CatalogTransaction,
                                                            duckdb::CreateFunctionInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateTable(duckdb::CatalogTransaction,
                                                         duckdb::BoundCreateTableInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateView(duckdb::CatalogTransaction,
                                                        duckdb::CreateViewInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateSequence(duckdb::CatalogTransaction,
                                                            duckdb::CreateSequenceInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateTableFunction(
      duckdb::CatalogTransaction, duckdb::CreateTableFunctionInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateCopyFunction(
      duckdb::CatalogTransaction, duckdb::CreateCopyFunctionInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreatePragmaFunction(
      duckdb::CatalogTransaction, duckdb::CreatePragmaFunctionInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateCollation(
      duckdb::CatalogTransaction, duckdb::CreateCollationInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::CatalogEntry> CreateType(duckdb::CatalogTransaction,
                                                        duckdb::CreateTypeInfo&) override {
    refuse_change();
  }
  void DropEntry(duckdb::ClientContext&, duckdb::DropInfo&) override { refuse_change(); }
  void Alter(duckdb::CatalogTransaction, duckdb::AlterInfo&) override { refuse_change(); }

 private:
  // The entry of a table for this transaction: the one it bound before, or
  // the registry's current one, revalidated against the catalog.
  duckdb::optional_ptr<duckdb::CatalogEntry> table_entry(duckdb::ClientContext& context,
                                                         const std::string& name) {
    auto& transaction =
        duckdb::Transaction::Get(context, ParentCatalog()).Cast<ResultTransaction>();
    if (auto it = transaction.entries.find(name); it != transaction.entries.end())
      return it->second.get();
    std::optional<ResultTableEntry> found;
    {
      db::TaskTenancy::Enter enter(statement_tenancy(context));
      auto resolved = tables_->resolve(result_table_key(name));
      if (!resolved) engine::throw_tavro_error(std::move(resolved.error()));
      found = std::move(*resolved);
    }
    if (!found) return nullptr;
    duckdb::CreateTableInfo info(ParentCatalog().GetName(), kSchemaName, name);
    for (const auto& column : *schema_of(*found->provider))
      info.columns.AddColumn(duckdb::ColumnDefinition(column.name, logical_type(column)));
    auto entry = make_uniq<ResultTableCatalogEntry>(ParentCatalog(), *this, info, found->provider);
    auto* raw = entry.get();
    transaction.entries.emplace(name, std::move(entry));
    return raw;
  }

  std::shared_ptr<ResultTableSchemaProvider> tables_;
};

struct ResultCatalogInfo final : public duckdb::StorageExtensionInfo {
  ResultCatalogHandles handles;
};

class ResultCatalog final : public duckdb::Catalog {
 public:
  ResultCatalog(duckdb::AttachedDatabase& db, ResultCatalogHandles handles)
      : duckdb::Catalog(db), handles_(std::move(handles)) {}

  void Initialize(bool) override {
    duckdb::CreateSchemaInfo info;
    info.schema = kSchemaName;
    info.internal = true;
    schema_ = make_uniq<ResultSchemaEntry>(*this, info, handles_.tables);
  }
  std::string GetCatalogType() override { return kStorageType; }

  duckdb::optional_ptr<duckdb::CatalogEntry> CreateSchema(duckdb::CatalogTransaction,
                                                          duckdb::CreateSchemaInfo&) override {
    refuse_change();
  }
  duckdb::optional_ptr<duckdb::SchemaCatalogEntry> LookupSchema(
      duckdb::CatalogTransaction, const duckdb::EntryLookupInfo& info,
      duckdb::OnEntryNotFound if_not_found) override {
    if (info.GetEntryName() == kSchemaName || info.GetEntryName() == DEFAULT_SCHEMA)
      return schema_.get();
    if (if_not_found == duckdb::OnEntryNotFound::THROW_EXCEPTION)
      throw duckdb::CatalogException("schema \"%s\" does not exist in the result catalog",
                                     info.GetEntryName());
    return nullptr;
  }
  void ScanSchemas(duckdb::ClientContext&,
                   std::function<void(duckdb::SchemaCatalogEntry&)> callback) override {
    callback(*schema_);
  }
  duckdb::PhysicalOperator& PlanCreateTableAs(duckdb::ClientContext&,
                                              duckdb::PhysicalPlanGenerator&,
                                              duckdb::LogicalCreateTable&,
                                              duckdb::PhysicalOperator&) override {
    refuse_change();
  }
  duckdb::PhysicalOperator& PlanInsert(duckdb::ClientContext&, duckdb::PhysicalPlanGenerator&,
                                       duckdb::LogicalInsert&,
                                       duckdb::optional_ptr<duckdb::PhysicalOperator>) override {
    refuse_change();
  }
  duckdb::PhysicalOperator& PlanDelete(duckdb::ClientContext&, duckdb::PhysicalPlanGenerator&,
                                       duckdb::LogicalDelete&, duckdb::PhysicalOperator&) override {
    refuse_change();
  }
  duckdb::PhysicalOperator& PlanUpdate(duckdb::ClientContext&, duckdb::PhysicalPlanGenerator&,
                                       duckdb::LogicalUpdate&, duckdb::PhysicalOperator&) override {
    refuse_change();
  }
  duckdb::DatabaseSize GetDatabaseSize(duckdb::ClientContext&) override { return {}; }
  bool InMemory() override { return true; }
  std::string GetDBPath() override { return ""; }
  void DropSchema(duckdb::ClientContext&, duckdb::DropInfo&) override { refuse_change(); }

  const ResultCatalogHandles& handles() const { return handles_; }

 private:
  ResultCatalogHandles handles_;
  unique_ptr<ResultSchemaEntry> schema_;
};

class ResultTransactionManager final : public duckdb::TransactionManager {
 public:
  explicit ResultTransactionManager(duckdb::AttachedDatabase& db)
      : duckdb::TransactionManager(db) {}

  duckdb::Transaction& StartTransaction(duckdb::ClientContext& context) override {
    auto transaction = make_uniq<ResultTransaction>(*this, context);
    auto& result = *transaction;
    std::lock_guard lock(mu_);
    transactions_.emplace(&result, std::move(transaction));
    return result;
  }
  duckdb::ErrorData CommitTransaction(duckdb::ClientContext&,
                                      duckdb::Transaction& transaction) override {
    end(transaction);
    return {};
  }
  void RollbackTransaction(duckdb::Transaction& transaction) override { end(transaction); }
  void Checkpoint(duckdb::ClientContext&, bool) override {}

 private:
  void end(duckdb::Transaction& transaction) {
    unique_ptr<duckdb::Transaction> gone;
    std::lock_guard lock(mu_);
    auto it = transactions_.find(&transaction);
    if (it == transactions_.end()) return;
    gone = std::move(it->second);
    transactions_.erase(it);
  }

  std::mutex mu_;
  std::map<duckdb::Transaction*, unique_ptr<duckdb::Transaction>> transactions_;
};

unique_ptr<duckdb::Catalog> attach_catalog(duckdb::optional_ptr<duckdb::StorageExtensionInfo> info,
                                           duckdb::ClientContext&, duckdb::AttachedDatabase& db,
                                           const std::string&, duckdb::AttachInfo&,
                                           duckdb::AttachOptions&) {
  return make_uniq<ResultCatalog>(db, static_cast<ResultCatalogInfo&>(*info).handles);
}

unique_ptr<duckdb::TransactionManager> make_transaction_manager(
    duckdb::optional_ptr<duckdb::StorageExtensionInfo>, duckdb::AttachedDatabase& db,
    duckdb::Catalog&) {
  return make_uniq<ResultTransactionManager>(db);
}

std::mutex attach_mu;

// The Parquet reader gives a fixed-size list (FLOAT[N]) back as a list
// (FLOAT[]); the Arrow schema our writer embeds in the object says which
// columns were arrays and of what size, and those are declared so again.
// An object without an embedded schema keeps what the reader says.
void restamp_arrays(duckdb::Connection& conn, const std::string& path, ScanSchema& schema) {
  std::string literal = "'";
  for (char c : path) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  literal += "'";
  auto meta = conn.Query(fmt::format(
      "SELECT from_base64(decode(value)) FROM parquet_kv_metadata({}) WHERE decode(key) = '{}'",
      literal, storage::kArrowSchemaKey));
  if (meta->HasError() || meta->RowCount() == 0) return;
  const auto bytes = duckdb::StringValue::Get(meta->GetValue(0, 0));
  auto declared = arrow::ipc::read_schema(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!declared || (*declared)->num_fields() != schema.size()) return;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const auto& type = (*declared)->field(i)->type();
    auto& column = schema[i];
    if (type->id() == arrow::TypeId::FixedSizeList && column.type.ends_with("[]"))
      column.type =
          fmt::format("{}[{}]", column.type.substr(0, column.type.size() - 2), type->width());
  }
}

}  // namespace

Result<ResultCatalogHandles> attach_result_catalog(engine::Engine& engine) {
  std::lock_guard lock(attach_mu);
  try {
    auto& instance = engine::instance_of(engine);
    auto& manager = duckdb::DatabaseManager::Get(instance);
    if (auto attached = manager.GetDatabase(std::string(kResultCatalogName))) {
      auto& catalog = attached->GetCatalog();
      if (catalog.GetCatalogType() != kStorageType)
        return fail(TavroError::other(fmt::format(
            "the engine's catalog \"{}\" is not the result catalog", kResultCatalogName)));
      return catalog.Cast<ResultCatalog>().handles();
    }
    auto info = duckdb::make_shared_ptr<ResultCatalogInfo>();
    info->handles.tables = std::make_shared<ResultTableSchemaProvider>();
    info->handles.stores = std::make_shared<objstore::UrlStoreRegistry>();
    if (auto st = objstore::install_file_system(engine, info->handles.stores); !st)
      return fail(TavroError::other(
          fmt::format("install the object-store file system: {}", st.error().display())));
    auto extension = make_uniq<duckdb::StorageExtension>();
    extension->attach = attach_catalog;
    extension->create_transaction_manager = make_transaction_manager;
    extension->storage_info = info;
    auto& config = duckdb::DBConfig::GetConfig(instance);
    config.storage_extensions[kStorageType] = std::move(extension);

    duckdb::Connection conn(engine::duckdb_of(engine));
    auto result =
        conn.Query(fmt::format("ATTACH '' AS {} (TYPE {})", kResultCatalogName, kStorageType));
    if (result->HasError()) result->ThrowError();
    return info->handles;
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

Result<ScanSchemaPtr> infer_scan_schema(engine::Engine& engine, const std::string& url) {
  try {
    duckdb::Connection conn(engine::duckdb_of(engine));
    auto& context = *conn.context;
    ScanSchema schema;
    context.RunFunctionInTransaction([&] {
      auto scan = bind_parquet(context, {FragmentScan{url, 0}});
      for (idx_t i = 0; i < scan.names.size(); ++i)
        schema.push_back(ScanColumn{scan.names[i], scan.types[i].ToString()});
    });
    restamp_arrays(conn, url, schema);
    return std::make_shared<const ScanSchema>(std::move(schema));
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

}  // namespace tavro::store

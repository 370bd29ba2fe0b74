#include "db/store/read/content_hash_function.h"

#include <fmt/format.h>

#include "db/store/read/content_hash.h"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "platform/engine/duckdb_access.h"

namespace tavro::store {
namespace {

duckdb::unique_ptr<duckdb::FunctionData> bind(
    duckdb::ClientContext&, duckdb::ScalarFunction&,
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>& arguments) {
  if (arguments.empty())
    throw duckdb::BinderException(
        fmt::format("{} needs at least one content column", kContentHashFunction));
  return nullptr;
}

// The argument chunk as Arrow columns of our own layer.
Result<std::vector<arrow::Array>> arrow_columns(duckdb::DataChunk& args,
                                                duckdb::ClientContext& context) {
  duckdb::vector<std::string> names;
  for (duckdb::idx_t i = 0; i < args.ColumnCount(); ++i) names.push_back(fmt::format("c{}", i));
  auto properties = context.GetClientProperties();
  ArrowSchema c_schema;
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, args.GetTypes(), names, properties);
  auto schema = arrow::import_schema(&c_schema);
  if (!schema) return fail(std::move(schema.error()));
  ArrowArray c_array;
  duckdb::ArrowConverter::ToArrowArray(args, &c_array, properties, {});
  auto batch = arrow::import_record_batch(&c_array, *schema);
  if (!batch) return fail(std::move(batch.error()));
  return batch->columns();
}

// A statement interrupted (cancelled, or past its deadline) stops at the
// next column or row rather than hashing the rest of the chunk.
void stop_if_interrupted(duckdb::ClientContext& context) {
  if (context.interrupted) throw duckdb::InterruptException();
}

void execute(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& result) {
  auto& context = state.GetContext();
  stop_if_interrupted(context);
  auto columns = arrow_columns(args, context);
  if (!columns) engine::throw_tavro_error(std::move(columns.error()));
  for (arrow::Array& c : *columns) {
    stop_if_interrupted(context);
    auto text = render_text_column(c);
    if (!text) engine::throw_tavro_error(std::move(text.error()));
    c = std::move(*text);
  }
  auto hashes = content_hash_column(*columns, [&context] { return context.interrupted.load(); });
  stop_if_interrupted(context);
  if (!hashes) engine::throw_tavro_error(std::move(hashes.error()));
  result.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
  auto* out = duckdb::FlatVector::GetData<duckdb::string_t>(result);
  for (duckdb::idx_t row = 0; row < args.size(); ++row) {
    const std::string_view h = hashes->bytes(static_cast<std::int64_t>(row));
    out[row] = duckdb::StringVector::AddString(result, h.data(), h.size());
  }
}

}  // namespace

db::QueryFunction content_hash_function() {
  // Nulls are hashed, not propagated; the same arguments always give the
  // same hash.
  auto fn = std::make_shared<duckdb::ScalarFunction>(
      std::string(kContentHashFunction), duckdb::vector<duckdb::LogicalType>{},
      duckdb::LogicalType::VARCHAR, execute, bind, nullptr, nullptr, nullptr,
      duckdb::LogicalType::ANY, duckdb::FunctionStability::CONSISTENT,
      duckdb::FunctionNullHandling::SPECIAL_HANDLING);
  return db::QueryFunction{db::QueryFunction::Scalar{std::move(fn), {}}};
}

}  // namespace tavro::store

#include "ai/pipeline/context/context_rows.h"

#include <unordered_map>

#include "ai/pipeline/context/context_set.h"

namespace tavro::pipeline::context {
namespace {

const arrow::Array* key_column(const arrow::RecordBatch& batch, std::string_view column,
                               arrow::Array& holder) {
  holder = batch.column_by_name(column);
  if (!holder || holder.type()->id() != arrow::TypeId::Utf8) return nullptr;
  return &holder;
}

}  // namespace

std::unordered_set<std::string> collect_key_set(const std::vector<arrow::RecordBatch>& batches,
                                                std::string_view column) {
  std::unordered_set<std::string> out;
  for (const arrow::RecordBatch& b : batches) {
    arrow::Array holder;
    const arrow::Array* keys = key_column(b, column, holder);
    if (!keys) continue;
    for (std::int64_t i = 0; i < b.num_rows(); ++i) out.emplace(keys->bytes(i));
  }
  return out;
}

std::vector<arrow::RecordBatch> order_rows_by_keys(const std::vector<arrow::RecordBatch>& batches,
                                                   const std::vector<std::string>& keys) {
  std::unordered_map<std::string, std::vector<arrow::RecordBatch>> by_key;
  for (const arrow::RecordBatch& b : batches) {
    arrow::Array holder;
    const arrow::Array* key = key_column(b, kContextKey, holder);
    if (!key) continue;
    std::vector<arrow::FieldPtr> fields;
    std::vector<arrow::Array> columns;
    for (std::size_t c = 0; c < b.num_columns(); ++c) {
      if (b.schema()->field(c)->name() == kContextKey) continue;
      fields.push_back(b.schema()->field(c));
      columns.push_back(b.column(c));
    }
    auto projected = arrow::RecordBatch::make(
        arrow::schema(std::move(fields), b.schema()->metadata()), std::move(columns), b.num_rows());
    // The columns are the batch's own, so they fit their fields.
    if (!projected) continue;
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      by_key[std::string(key->bytes(i))].push_back(projected->slice(i, 1));
  }
  std::vector<arrow::RecordBatch> out;
  for (const std::string& k : keys) {
    auto found = by_key.find(k);
    if (found == by_key.end()) continue;
    out.insert(out.end(), found->second.begin(), found->second.end());
  }
  return out;
}

}  // namespace tavro::pipeline::context

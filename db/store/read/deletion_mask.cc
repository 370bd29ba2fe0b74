#include "db/store/read/deletion_mask.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::store {
namespace {

constexpr std::string_view kRowId = "_row_id";
constexpr std::string_view kDeadThrough = "_dead_through_version";

}  // namespace

const arrow::SchemaPtr& deletion_mask_schema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field(std::string(kRowId), arrow::utf8(), false),
                     arrow::field(std::string(kDeadThrough), arrow::int64(), false)});
  return schema;
}

TavroError deletion_mask_format_error(std::string_view table_name, std::string_view column,
                                      std::string_view supported, std::string_view found) {
  return TavroError::IncompatibleFormat{fmt::format("{}.{}", table_name, column),
                                        std::string(found), std::string(supported)};
}

DeletionMaskSet::DeletionMaskSet() : entries_(0, KeyedHash::fresh(), StringEqual{}) {}

void DeletionMaskSet::record(std::string_view id, std::int64_t dead_through) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second = std::max(it->second, dead_through);
    return;
  }
  entries_.emplace(std::string(id), dead_through);
}

bool DeletionMaskSet::hides(std::string_view id, std::int64_t fragment_version) const {
  if (entries_.empty()) return false;
  auto it = entries_.find(id);
  return it != entries_.end() && it->second >= fragment_version;
}

std::optional<std::int64_t> DeletionMaskSet::dead_through(std::string_view id) const {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Result<DeletionMaskSet> read_deletion_masks(std::string_view table_name,
                                            const storage::ObjectStoreHandle& handle,
                                            const storage::ParquetContext& parquet) {
  auto batches = storage::read_parquet_table(parquet, handle);
  if (!batches) return fail(storage::to_tavro_error(std::move(batches.error())));
  auto format_error = [&](std::string_view column, std::string_view supported,
                          std::string_view found) {
    return fail(deletion_mask_format_error(table_name, column, supported, found));
  };

  DeletionMaskSet set;
  for (const arrow::RecordBatch& batch : *batches) {
    const int id_at = batch.schema()->index_of(kRowId);
    if (id_at < 0) return format_error(kRowId, "Utf8", "missing");
    arrow::Array ids = batch.column(static_cast<std::size_t>(id_at));
    if (ids.type()->id() != arrow::TypeId::Utf8) {
      if (!arrow::can_cast(*ids.type(), *arrow::utf8()))
        return format_error(kRowId, "Utf8", ids.type()->to_string());
      auto cast = arrow::safe_cast(ids, arrow::utf8());
      if (!cast) return format_error(kRowId, "Utf8", ids.type()->to_string());
      ids = std::move(*cast);
    }
    const int dead_at = batch.schema()->index_of(kDeadThrough);
    if (dead_at < 0) return format_error(kDeadThrough, "Int64", "missing");
    const arrow::Array& dead = batch.column(static_cast<std::size_t>(dead_at));
    if (dead.type()->id() != arrow::TypeId::Int64)
      return format_error(kDeadThrough, "Int64", dead.type()->to_string());

    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      if (ids.is_null(row) || dead.is_null(row)) return format_error(kRowId, "non-null", "null");
      const auto through = dead.value<std::int64_t>(row);
      if (through < 0) return format_error(kDeadThrough, ">= 0", std::to_string(through));
      set.record(ids.bytes(row), through);
    }
  }
  return set;
}

}  // namespace tavro::store

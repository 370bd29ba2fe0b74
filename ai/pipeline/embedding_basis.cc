#include "ai/pipeline/embedding_basis.h"

#include <fmt/format.h>

#include "ai/pipeline/derivation_support.h"
#include "base/overloaded.h"
#include "db/store/manifest/definition_hash.h"

namespace tavro::pipeline {
namespace {

template <typename D>
EmbeddingBasis basis_of(const D& d) {
  return EmbeddingBasis{d.model_id, d.source_id, d.columns, d.key_column, d.dimensions, d.task};
}

constexpr std::size_t kListedKeys = 10;

}  // namespace

Result<EmbeddingBasis> embedding_basis_from_descriptor(
    std::string_view table_name, const store::ProducingDescriptor& descriptor) {
  using PD = store::ProducingDescriptor;
  if (const auto* d = std::get_if<PD::Embedding>(&descriptor.value)) return basis_of(*d);
  if (const auto* d = std::get_if<PD::EmbeddingDelta>(&descriptor.value)) return basis_of(*d);
  if (const auto* d = std::get_if<PD::EmbeddingCompaction>(&descriptor.value)) return basis_of(*d);
  return fail(
      TavroError::NotRefreshable{std::string(table_name), RefreshBlocker::NotEmbeddingTable});
}

Result<std::string> recorded_definition_hash(const catalog::ResultTableRow& row) {
  if (!row.definition_hash)
    return fail(TavroError::NotRefreshable{row.table_name, RefreshBlocker::MissingContentHash});
  return *row.definition_hash;
}

Status check_definition_drift(const EmbeddingBasis& basis, const catalog::ResultTableRow& row,
                              const store::MaterializationEnv& env) {
  const store::ProducingDescriptor descriptor{
      store::ProducingDescriptor::Embedding{basis.model_id, basis.task, basis.source_id,
                                            basis.columns, basis.key_column, basis.dimensions}};
  auto digest = store::compute_definition_hash(descriptor, env);
  if (!digest) return fail(digest.error().to_tavro_error());
  auto recorded = recorded_definition_hash(row);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded != *digest)
    return fail(TavroError::DefinitionDrift{row.table_name, *recorded, *digest});
  return {};
}

Result<std::unordered_set<std::string>> fragment_row_ids(
    const std::vector<arrow::RecordBatch>& batches) {
  std::unordered_set<std::string> out;
  for (const auto& batch : batches) {
    const arrow::Array ids = batch.column_by_name("_row_id");
    if (!ids || ids.type()->id() != arrow::TypeId::Utf8)
      return fail(TavroError::Inference{"refresh: fragment has no _row_id"});
    for (std::int64_t i = 0; i < ids.length(); ++i)
      if (!ids.is_null(i)) out.emplace(ids.bytes(i));
  }
  return out;
}

TavroError non_unique_key_error(std::string_view table_name, KeyScan scan,
                                const std::unordered_map<std::string, std::uint64_t>& duplicates) {
  auto keys = sorted_map_entries(duplicates);
  if (keys.size() > kListedKeys) keys.resize(kListedKeys);
  return TavroError::NonUniqueKey{std::string(table_name), scan, std::move(keys),
                                  duplicates.size()};
}

Result<arrow::RecordBatch> conform_compaction_batch(const arrow::RecordBatch& batch,
                                                    const arrow::SchemaPtr& schema) {
  std::vector<arrow::Array> columns;
  columns.reserve(schema->num_fields());
  for (const auto& field : schema->fields()) {
    const arrow::Array column = batch.column_by_name(field->name());
    if (!column)
      return fail(TavroError::Schema{"", field->name(), field->type()->to_string(), "missing"});
    if (column.type()->equals(*field->type())) {
      columns.push_back(column);
      continue;
    }
    auto cast = arrow::cast(column, field->type());
    if (!cast)
      return fail(TavroError::other(fmt::format("compaction: cast: {}", cast.error().display())));
    columns.push_back(std::move(*cast));
  }
  auto out = arrow::RecordBatch::make(schema, std::move(columns), batch.num_rows());
  if (!out)
    return fail(
        TavroError::other(fmt::format("compaction: build batch: {}", out.error().display())));
  return out;
}

Status check_parent_mask_horizon(const store::DeletionMaskSet& parent_mask,
                                 std::string_view table_name, std::int64_t fragment,
                                 const std::unordered_set<std::string>& realized) {
  for (const auto& key : realized) {
    const auto horizon = parent_mask.dead_through(key);
    if (horizon && *horizon >= fragment)
      return fail(TavroError::catalog(fmt::format(
          "result table '{}' fragment {} realized key '{}' but the parent mask's horizon already "
          "covers fragment {} — a non-monotonic parent, refusing to publish a version that would "
          "hide its own newly realized rows",
          table_name, fragment, key, fragment)));
  }
  return {};
}

}  // namespace tavro::pipeline

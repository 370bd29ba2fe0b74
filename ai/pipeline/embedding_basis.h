#pragma once

// What refresh and compaction of an embedding table share: the parameters
// that produced the table (its basis, read from its producing descriptor),
// the checks that it has not drifted from them, and the checks that refuse
// to publish a version inconsistent with its parent. Nothing here writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/config/model_task.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/manifest_records.h"
#include "db/store/read/deletion_mask.h"
#include "platform/arrow/arrow.h"

namespace tavro::pipeline {

struct EmbeddingBasis {
  std::string model_id;
  std::string source_id;
  std::vector<std::string> columns;
  std::string key_column;
  std::uint64_t dimensions = 0;
  config::ModelTask task = config::ModelTask::TextEmbedding;
  bool operator==(const EmbeddingBasis&) const = default;
};

// The basis of an "embedding", "embedding_delta" or "embedding_compaction"
// descriptor; NotRefreshable (not_embedding_table) for any other producer,
// an import's included: it records none of the six fields.
[[nodiscard]] Result<EmbeddingBasis> embedding_basis_from_descriptor(
    std::string_view table_name, const store::ProducingDescriptor& descriptor);

// The row's definition hash; NotRefreshable (missing_content_hash) without.
[[nodiscard]] Result<std::string> recorded_definition_hash(const catalog::ResultTableRow& row);

// Whether the basis, as an "embedding" descriptor under the environment,
// still digests to the row's recorded hash: NotRefreshable without a hash,
// DefinitionDrift when the digests differ.
[[nodiscard]] Status check_definition_drift(const EmbeddingBasis& basis,
                                            const catalog::ResultTableRow& row,
                                            const store::MaterializationEnv& env);

// The non-null `_row_id`s of one fragment's batches; Inference "refresh:
// fragment has no _row_id" when a batch lacks a Utf8 `_row_id`.
[[nodiscard]] Result<std::unordered_set<std::string>> fragment_row_ids(
    const std::vector<arrow::RecordBatch>& batches);

// NonUniqueKey over the duplicated keys and their counts: the total of
// distinct keys and the first ten in byte order.
TavroError non_unique_key_error(std::string_view table_name, KeyScan scan,
                                const std::unordered_map<std::string, std::uint64_t>& duplicates);

// The batch with exactly the schema's columns, in its order, each cast to
// the schema's type; columns the schema does not name are dropped.
[[nodiscard]] Result<arrow::RecordBatch> conform_compaction_batch(const arrow::RecordBatch& batch,
                                                                  const arrow::SchemaPtr& schema);

// Refuses (Catalog) a fragment that realizes a key the parent's mask still
// hides at that fragment: the new version would hide its own new rows.
[[nodiscard]] Status check_parent_mask_horizon(const store::DeletionMaskSet& parent_mask,
                                               std::string_view table_name, std::int64_t fragment,
                                               const std::unordered_set<std::string>& realized);

}  // namespace tavro::pipeline

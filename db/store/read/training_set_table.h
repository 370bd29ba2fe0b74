#pragma once

// The handle through which fine-tuning reads a training-set table back in
// the order committed when it was produced. Only a manifest that is the
// row's own attestation (the same definition hash, byte for byte) may
// vouch for that order: a sidecar left by another table of the same name,
// or one of a table that was replaced, must not be trusted for it.

#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/manifest/materialization_manifest.h"

namespace tavro::store {

class TrainingSetTable {
 public:
  // Refuses a manifest whose definition hash is not the row's (FineTune),
  // one whose descriptor is not a training set's (FineTune), and a declared
  // but empty order (empty_order_columns_error).
  [[nodiscard]] static Result<TrainingSetTable> from_record(catalog::ResultTableRow row,
                                                            const MaterializationManifest& manifest,
                                                            std::string reference);

  const catalog::ResultTableRow& row() const { return row_; }
  // The name under which the caller opened the table, as it gave it.
  const std::string& reference() const { return reference_; }
  const std::string& definition_hash() const { return definition_hash_; }
  // The committed order; never empty.
  const std::vector<std::string>& order_columns() const { return order_columns_; }

 private:
  TrainingSetTable(catalog::ResultTableRow row, std::string reference, std::string definition_hash,
                   std::vector<std::string> order_columns)
      : row_(std::move(row)),
        reference_(std::move(reference)),
        definition_hash_(std::move(definition_hash)),
        order_columns_(std::move(order_columns)) {}

  catalog::ResultTableRow row_;
  std::string reference_;
  std::string definition_hash_;
  std::vector<std::string> order_columns_;
};

// IncompatibleFormat for "tavro.<table>.order_columns": a training set that
// declares an order of no columns.
TavroError empty_order_columns_error(std::string_view table_name);

}  // namespace tavro::store

#include "db/store/read/training_set_table.h"

#include <fmt/format.h>

#include "db/store/manifest/definition_hash.h"

namespace tavro::store {
namespace {

// An optional text as the messages show it: None, or Some("...") with
// quotes and backslashes escaped, so an empty hash still shows.
std::string optional_debug(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

}  // namespace

TavroError empty_order_columns_error(std::string_view table_name) {
  return TavroError::IncompatibleFormat{fmt::format("tavro.{}.order_columns", table_name),
                                        "an empty order-column list", "at least one order column"};
}

Result<TrainingSetTable> TrainingSetTable::from_record(catalog::ResultTableRow row,
                                                       const MaterializationManifest& manifest,
                                                       std::string reference) {
  if (!row.definition_hash || *row.definition_hash != manifest.definition_hash)
    return fail(TavroError::FineTune{fmt::format(
        "TrainingSetTable::from_record: table '{}' carries a catalog definition_hash ({}) that "
        "does not match its manifest's definition_hash ({}) — this manifest is not this row's own "
        "attestation, so its recorded descriptor cannot be trusted for it",
        row.table_name, optional_debug(row.definition_hash), manifest.definition_hash)});
  auto order = store::order_columns(manifest.descriptor);
  if (!order)
    return fail(TavroError::FineTune{fmt::format(
        "TrainingSetTable::from_record: table '{}' carries a manifest descriptor that is not a "
        "training set (got {}), so it records no committed order",
        row.table_name, descriptor_debug(manifest.descriptor))});
  if (order->empty()) return fail(empty_order_columns_error(row.table_name));
  std::string hash = manifest.definition_hash;
  return TrainingSetTable(std::move(row), std::move(reference), std::move(hash), std::move(*order));
}

}  // namespace tavro::store

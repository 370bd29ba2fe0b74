#include "db/store/read/table_providers.h"

#include <fmt/format.h>

#include "db/store/read/deletion_mask.h"

namespace tavro::store {
namespace {

// A text as a debug rendering shows it: quoted, with '"' and '\' escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

ScanSchemaPtr embedding_scan_schema(std::int32_t width) {
  return std::make_shared<const ScanSchema>(ScanSchema{
      {"_row_id", "VARCHAR"},
      {"_source_id", "VARCHAR"},
      {"_model_id", "VARCHAR"},
      {"vector", fmt::format("FLOAT[{}]", width)},
      {"_content_hash", "VARCHAR"},
  });
}

const MaskPositions::Lists& MaskPositions::get(const std::function<Lists()>& resolve) {
  std::lock_guard lock(mu_);
  if (!lists_) lists_ = resolve();
  return *lists_;
}

bool MaskedTableProvider::mask_affects(std::int64_t fragment_version) const {
  for (const auto& [id, dead_through] : *mask)
    if (dead_through >= fragment_version) return true;
  return false;
}

std::string MaskedTableProvider::debug() const {
  return fmt::format("MaskedTableProvider {{ table: {}, fragments: {}, mask_entries: {} }}",
                     debug_quoted(table), fragments.size(), mask ? mask->size() : 0);
}

std::string PlaceholderProvider::debug() const {
  std::string columns;
  for (const auto& c : *schema) {
    if (!columns.empty()) columns += ", ";
    columns += fmt::format("{} {}", debug_quoted(c.name), c.type);
  }
  return fmt::format("PlaceholderProvider {{ table_name: {}, version: {}, schema: [{}] }}",
                     debug_quoted(table_name), version, columns);
}

const ScanSchemaPtr& schema_of(const TableProvider& provider) {
  return std::visit([](const auto& p) -> const ScanSchemaPtr& { return p.schema; }, provider);
}

std::string debug_of(const TableProvider& provider) {
  if (const auto* masked = std::get_if<MaskedTableProvider>(&provider)) return masked->debug();
  if (const auto* placeholder = std::get_if<PlaceholderProvider>(&provider))
    return placeholder->debug();
  const auto& listing = std::get<ListingTableProvider>(provider);
  return fmt::format("ListingTableProvider {{ url: {} }}", debug_quoted(listing.url));
}

}  // namespace tavro::store

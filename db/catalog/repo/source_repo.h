#pragma once

// The sources registry: registering, finding, listing, resolving and
// deleting external sources. A source is visible to its own tenant and, when
// it belongs to none, to every tenant; it is deleted only by its owner.
// Resolving a source by id on a request path sees exactly what the tenant
// sees: only work that runs outside tenancy (the session's start-up
// registration) resolves and lists the sources of every tenant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog/repo/source_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

class SourceRepo {
 public:
  explicit SourceRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  // For the caller's tenant. The options are written by
  // SourceConnection::serialize, so a credential in clear is refused before
  // any row is written. An id taken under any tenant is a Constraint error.
  [[nodiscard]] Result<void> insert_source(std::string_view source_id, SourceType type,
                                           const SourceConnection& connection) const;
  // Visible to the caller; converted, so a row that does not parse fails.
  [[nodiscard]] Result<std::optional<RegisteredSource>> find_source(
      std::string_view source_id) const;
  // Visible to the caller, oldest first.
  [[nodiscard]] Result<std::vector<SourceRow>> list_sources() const;
  // Resolution by id: visible to the caller's tenant; any tenant's row only
  // when the task runs outside tenancy.
  [[nodiscard]] Result<std::optional<SourceRow>> get_source(std::string_view source_id) const;
  // The row of the id with its owner, whoever owns it: whether a source
  // exists at all, for the sources' own cache, which then decides what the
  // caller may see.
  [[nodiscard]] Result<std::optional<OwnedSourceRow>> source_by_id(
      std::string_view source_id) const;
  // Every tenant's sources with their owners, oldest first.
  [[nodiscard]] Result<std::vector<OwnedSourceRow>> list_all_owned_sources() const;
  // Every tenant's sources, oldest first: the session's start-up
  // registration, which runs outside tenancy.
  [[nodiscard]] Result<std::vector<SourceRow>> list_all_sources() const;
  // The caller's own row only; the number deleted (0 or 1).
  [[nodiscard]] Result<std::uint64_t> delete_source(std::string_view source_id) const;

 private:
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog

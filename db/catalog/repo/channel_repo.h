#pragma once

// The evidence-channel catalog: registering a channel with its columns,
// adding columns, looking a channel up and listing the channels a tenant
// sees. A tenant's channel shadows the global channel of the same name in
// that tenant's lookups and listings; nothing a listing returns says whether
// a channel is global or the tenant's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel_id.h"
#include "base/quoting.h"
#include "db/catalog/backend/transaction.h"
#include "db/catalog/repo/channel_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

struct EvidenceChannel {
  std::string name;
  std::int32_t priority = 0;
  std::vector<ChannelColumnDecl> columns;  // in ordinal order
};

// What the lookup step reads: the row found (tenant_id none for a global
// channel), its priority, and its columns as stored, in ordinal order.
struct ChannelLookup {
  std::optional<std::string> tenant_id;
  std::int32_t priority = 0;
  std::vector<ChannelColumnRow> columns;
};

class ChannelRepo {
 public:
  explicit ChannelRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  // A row exists for exactly this tenant (none: exactly the global row).
  // lock_row takes the row for update on Postgres, so that writers adding
  // to one channel queue on it.
  [[nodiscard]] static BResult<bool> channel_exists(CatalogConn& conn, std::string_view channel,
                                                    const std::optional<std::string>& tenant,
                                                    bool lock_row = false);
  // The tenant's own channel before the global one; with the columns of the
  // row found, never those of a same-named channel of another owner.
  [[nodiscard]] static BResult<std::optional<ChannelLookup>> lookup_channel(
      CatalogConn& conn, std::string_view channel, const std::optional<std::string>& tenant);

  [[nodiscard]] Result<std::optional<EvidenceChannel>> get_channel(std::string_view channel) const;
  [[nodiscard]] Result<std::vector<EvidenceChannel>> list_channels() const;
  // AlreadyExists when the tenant (or, without one, the global catalog)
  // already has a channel of that name; nothing is written then.
  [[nodiscard]] Result<void> register_channel(const ChannelId& id, std::int32_t priority,
                                              const std::vector<ChannelColumnDecl>& columns) const;
  // Appends columns with the next ordinals, all or none: a column already
  // declared (ColumnAlreadyDeclared, or ColumnConflict for another type)
  // refuses the whole request.
  [[nodiscard]] Result<void> add_columns(std::string_view channel,
                                         const std::vector<ChannelColumnDecl>& columns) const;

 private:
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog

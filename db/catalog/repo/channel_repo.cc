#include "db/catalog/repo/channel_repo.h"

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "db/catalog/repo/row_guards.h"

namespace tavro::catalog {
namespace {

struct Found {
  std::optional<std::string> tenant_id;
  std::int32_t priority = 0;
  static BResult<Found> decode(const CatalogRow& row) {
    Found f;
    auto t = row.get_opt_string("tenant_id");
    if (!t) return bfail(t.error());
    auto p = row.get_i32("priority");
    if (!p) return bfail(p.error());
    f.tenant_id = std::move(*t);
    f.priority = *p;
    return f;
  }
};

struct One {
  static BResult<One> decode(const CatalogRow& row) {
    auto v = row.get_i32("one");
    if (!v) return bfail(v.error());
    return One{};
  }
};

struct MaxOrdinal {
  std::optional<std::int32_t> m;
  static BResult<MaxOrdinal> decode(const CatalogRow& row) {
    auto v = row.get_opt_i32("m");
    if (!v) return bfail(v.error());
    return MaxOrdinal{*v};
  }
};

struct StoredType {
  std::string column_type;
  static BResult<StoredType> decode(const CatalogRow& row) {
    auto v = row.get_string("column_type");
    if (!v) return bfail(v.error());
    return StoredType{std::move(*v)};
  }
};

// The leading arguments of a statement's tenant form, or of its global form.
CatalogArgs owner_args(const std::optional<std::string>& tenant) {
  CatalogArgs a;
  if (tenant) a.push(CatalogValue::text(*tenant));
  return a;
}

std::string owner_where(const std::optional<std::string>& tenant) {
  return tenant ? "tenant_id = $1 AND channel_name = $2"
                : "tenant_id IS NULL AND channel_name = $1";
}

BResult<std::vector<ChannelColumnRow>> columns_of(CatalogConn& conn, std::string_view channel,
                                                  const std::optional<std::string>& owner) {
  CatalogArgs a = owner_args(owner);
  a.push(CatalogValue::text(std::string(channel)));
  return conn.fetch_all<ChannelColumnRow>(
      fmt::format("SELECT column_name, column_type FROM evidence_channel_columns WHERE {} "
                  "ORDER BY ordinal",
                  owner_where(owner)),
      a);
}

Result<std::vector<ChannelColumnDecl>> typed_columns(std::string_view channel,
                                                     const std::vector<ChannelColumnRow>& rows) {
  std::vector<ChannelColumnDecl> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto t = parse_channel_column_type(r.column_type);
    if (!t) return fail(unknown_channel_column_type(channel, t.error()));
    out.push_back({r.column_name, *t});
  }
  return out;
}

// What stopped an addition of columns, as the step's value: the transaction
// still commits the columns added before it.
using AddOutcome = std::optional<ChannelCatalogError>;

}  // namespace

BResult<bool> ChannelRepo::channel_exists(CatalogConn& conn, std::string_view channel,
                                          const std::optional<std::string>& tenant, bool lock_row) {
  CatalogArgs a = owner_args(tenant);
  a.push(CatalogValue::text(std::string(channel)));
  // SQLite has no row locks; its writers are serialised at BEGIN IMMEDIATE.
  const bool lock = lock_row && conn.dialect() == SqlDialect::Postgres;
  auto row =
      conn.fetch_optional<One>(fmt::format("SELECT 1 AS one FROM evidence_channels WHERE {}{}",
                                           owner_where(tenant), lock ? " FOR UPDATE" : ""),
                               a);
  if (!row) return bfail(row.error());
  return row->has_value();
}

BResult<std::optional<ChannelLookup>> ChannelRepo::lookup_channel(
    CatalogConn& conn, std::string_view channel, const std::optional<std::string>& tenant) {
  CatalogArgs a = owner_args(tenant);
  a.push(CatalogValue::text(std::string(channel)));
  auto found = conn.fetch_optional<Found>(
      tenant ? "SELECT tenant_id, priority FROM evidence_channels WHERE (tenant_id = $1 OR "
               "tenant_id IS NULL) AND channel_name = $2 ORDER BY (tenant_id IS NOT NULL) DESC "
               "LIMIT 1"
             : "SELECT tenant_id, priority FROM evidence_channels WHERE tenant_id IS NULL AND "
               "channel_name = $1",
      a);
  if (!found) return bfail(found.error());
  if (!*found) return std::optional<ChannelLookup>{};
  auto cols = columns_of(conn, channel, (*found)->tenant_id);
  if (!cols) return bfail(cols.error());
  return std::optional<ChannelLookup>{
      ChannelLookup{(*found)->tenant_id, (*found)->priority, std::move(*cols)}};
}

Result<std::optional<EvidenceChannel>> ChannelRepo::get_channel(std::string_view channel) const {
  const auto tenant = tenant_text(catalog_.current_tenant());
  auto found = to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return lookup_channel(conn, channel, tenant); }));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<EvidenceChannel>{};
  auto cols = typed_columns(channel, (*found)->columns);
  if (!cols) return fail(std::move(cols.error()));
  return std::optional<EvidenceChannel>{
      EvidenceChannel{std::string(channel), (*found)->priority, std::move(*cols)}};
}

Result<std::vector<EvidenceChannel>> ChannelRepo::list_channels() const {
  const auto tenant = tenant_text(catalog_.current_tenant());
  struct Listed {
    std::string name;
    std::int32_t priority;
    std::vector<ChannelColumnRow> columns;
  };
  auto listed = to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::vector<Listed>> {
        auto rows = conn.fetch_all<ChannelRow>(
            tenant ? "SELECT tenant_id, channel_name, priority FROM evidence_channels WHERE "
                     "tenant_id = $1 OR tenant_id IS NULL ORDER BY (tenant_id IS NOT NULL) DESC, "
                     "priority, channel_name"
                   : "SELECT tenant_id, channel_name, priority FROM evidence_channels WHERE "
                     "tenant_id IS NULL ORDER BY priority, channel_name",
            owner_args(tenant));
        if (!rows) return bfail(rows.error());
        std::set<std::string> seen;
        std::vector<Listed> out;
        for (auto& r : *rows) {
          if (!seen.insert(r.channel_name).second) continue;
          auto cols = columns_of(conn, r.channel_name, r.tenant_id);
          if (!cols) return bfail(cols.error());
          out.push_back({r.channel_name, r.priority, std::move(*cols)});
        }
        std::sort(out.begin(), out.end(), [](const Listed& x, const Listed& y) {
          return std::tie(x.priority, x.name) < std::tie(y.priority, y.name);
        });
        return out;
      }));
  if (!listed) return fail(std::move(listed.error()));
  std::vector<EvidenceChannel> out;
  out.reserve(listed->size());
  for (auto& l : *listed) {
    if (!ChannelId::parse(l.name))
      return fail(TavroError::catalog(
          fmt::format("stored channel name '{}' is not a valid channel id", l.name)));
    auto cols = typed_columns(l.name, l.columns);
    if (!cols) return fail(std::move(cols.error()));
    out.push_back({std::move(l.name), l.priority, std::move(*cols)});
  }
  return out;
}

Result<void> ChannelRepo::register_channel(const ChannelId& id, std::int32_t priority,
                                           const std::vector<ChannelColumnDecl>& columns) const {
  const auto tenant = tenant_text(catalog_.current_tenant());
  const std::string& name = id.text();
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        auto exists = channel_exists(conn, name, tenant);
        if (!exists) return bfail(exists.error());
        if (*exists)
          return bfail(BackendError::Constraint{"evidence_channels",
                                                "channel_name already registered for tenant"});
        CatalogArgs a;
        a.push(CatalogValue::opt_text(tenant));
        a.push(CatalogValue::text(name));
        a.push(CatalogValue::integer(priority));
        auto n = conn.execute(
            "INSERT INTO evidence_channels (tenant_id, channel_name, priority) VALUES ($1, $2, $3)",
            a);
        if (!n) return bfail(n.error());
        for (std::size_t i = 0; i < columns.size(); ++i) {
          CatalogArgs c;
          c.push(CatalogValue::opt_text(tenant));
          c.push(CatalogValue::text(name));
          c.push(CatalogValue::text(columns[i].name));
          c.push(CatalogValue::text(std::string(to_string(columns[i].type))));
          c.push(CatalogValue::integer(static_cast<std::int64_t>(i)));
          auto m = conn.execute(
              "INSERT INTO evidence_channel_columns (tenant_id, channel_name, column_name, "
              "column_type, ordinal) VALUES ($1, $2, $3, $4, $5)",
              c);
          if (!m) return bfail(m.error());
        }
        return {};
      });
  if (r) return {};
  if (r.error().is<BackendError::Constraint>())
    return fail(TavroError::ChannelCatalog{ChannelCatalogError::AlreadyExists{name}});
  return fail(TavroError::backend(std::move(r.error())));
}

Result<void> ChannelRepo::add_columns(std::string_view channel,
                                      const std::vector<ChannelColumnDecl>& columns) const {
  const auto tenant = tenant_text(catalog_.current_tenant());
  const std::string name(channel);
  auto outcome = to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<AddOutcome> {
        // Locking the channel row first queues concurrent additions to one
        // channel: each reads the largest ordinal and the declared names only
        // after the one before it committed. Without it two writers on
        // Postgres read the same largest ordinal, and on a global channel
        // (NULL tenant, which the unique keys do not compare) both inserts
        // succeed with one ordinal, or one column name, twice.
        auto exists = channel_exists(conn, name, tenant, /*lock_row=*/true);
        if (!exists) return bfail(exists.error());
        if (!*exists) return AddOutcome{ChannelCatalogError::NotRegistered{name}};
        CatalogArgs m = owner_args(tenant);
        m.push(CatalogValue::text(name));
        auto max = conn.fetch_optional<MaxOrdinal>(
            fmt::format("SELECT MAX(ordinal) AS m FROM evidence_channel_columns WHERE {}",
                        owner_where(tenant)),
            m);
        if (!max) return bfail(max.error());
        std::int64_t next = *max && (*max)->m ? static_cast<std::int64_t>(*(*max)->m) + 1 : 0;
        // Every column is checked before any is written: a refused request
        // leaves the channel as it was, not with the columns before the
        // refused one half-added.
        for (const auto& col : columns) {
          CatalogArgs q = owner_args(tenant);
          q.push(CatalogValue::text(name));
          q.push(CatalogValue::text(col.name));
          auto stored = conn.fetch_optional<StoredType>(
              fmt::format("SELECT column_type FROM evidence_channel_columns WHERE {} AND "
                          "column_name = ${}",
                          owner_where(tenant), q.len()),
              q);
          if (!stored) return bfail(stored.error());
          if (*stored) {
            auto existing = parse_channel_column_type((*stored)->column_type);
            if (!existing)
              return bfail(
                  BackendError::Execution{fmt::format("channel '{}': stored column type '{}' for "
                                                      "'{}' is not a known channel column type",
                                                      name, existing.error(), col.name)});
            if (*existing == col.type)
              return AddOutcome{
                  ChannelCatalogError::ColumnAlreadyDeclared{name, col.name, col.type}};
            return AddOutcome{
                ChannelCatalogError::ColumnConflict{name, col.name, *existing, col.type}};
          }
        }
        for (const auto& col : columns) {
          CatalogArgs c;
          c.push(CatalogValue::opt_text(tenant));
          c.push(CatalogValue::text(name));
          c.push(CatalogValue::text(col.name));
          c.push(CatalogValue::text(std::string(to_string(col.type))));
          c.push(CatalogValue::integer(next));
          auto n = conn.execute(
              "INSERT INTO evidence_channel_columns (tenant_id, channel_name, column_name, "
              "column_type, ordinal) VALUES ($1, $2, $3, $4, $5)",
              c);
          if (!n) return bfail(n.error());
          ++next;
        }
        return AddOutcome{};
      }));
  if (!outcome) return fail(std::move(outcome.error()));
  if (*outcome) return fail(TavroError::ChannelCatalog{std::move(**outcome)});
  return {};
}

}  // namespace tavro::catalog

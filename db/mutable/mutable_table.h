#pragma once

// Mutable tables: primary-keyed tables whose rows live in one SQL table of
// the catalog database each (see mutable_dialect.h), read and written in
// catalog transactions. This header holds the definition, the tenant
// filters, the row reader, the writes that insert, replace and truncate, and
// the row rewrite that carries UPDATE and DELETE.
//
// Every row carries its tenant (NULL: the row belongs to no tenant). A
// tenant sees its own rows and the rows of no tenant, writes only its own,
// and its keys never meet another tenant's. The row rewrite is an optimistic
// compare-and-set: the statement's own reading of the rows is the expected
// value, a re-read inside one serializable transaction the current one, and
// the write happens only when every selected row is still current.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reserved_names.h"
#include "base/tavro_error.h"
#include "db/catalog/backend/handle.h"
#include "db/catalog/repo/mutable_rows.h"
#include "db/mutable/mutable_dialect.h"
#include "db/session/mutable_tables.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::store {

struct MutableTableDefinition {
  // Also the SQL name of the data table.
  std::string id;
  // The owning tenant; none for the system's own tables.
  std::optional<TenantId> tenant;
  // Declared columns, without tenant_id.
  arrow::SchemaPtr schema;
  std::vector<std::string> primary_key;
  std::optional<std::string> order_column{};
  std::vector<MutableIndex> indexes{};
  std::string user_metadata = "{}";
};
using MutableDefinitionPtr = std::shared_ptr<const MutableTableDefinition>;

// 1..63 bytes of lowercase ASCII letters, digits and '_'.
[[nodiscard]] Status check_mutable_table_id(std::string_view id);
// The checks that complete a definition before its table is created.
// `topic_backing` lets columns begin with '_' (topics declare such columns).
[[nodiscard]] Status validate_mutable_definition(const MutableTableDefinition& definition,
                                                 bool topic_backing = false);

// The tenant filters over tenant_id: rows a tenant sees (its own and those
// of no tenant) and rows a tenant owns. Without a tenant both are the rows
// of no tenant.
std::string visible_rows_filter(const std::optional<TenantId>& tenant);
std::string owned_rows_filter(const std::optional<TenantId>& tenant);

// The batch restricted to the named columns, in that order.
[[nodiscard]] catalog::BResult<arrow::RecordBatch> project_columns(
    const std::vector<std::string>& names, const arrow::RecordBatch& batch);

// The arguments of rows [offset, offset + rows): each row's cells in column
// order, then (when `tenant` is given) the row's tenant, text or NULL.
[[nodiscard]] catalog::BResult<void> append_row_arguments(
    catalog::CatalogArgs& args, const arrow::RecordBatch& batch, std::int64_t offset,
    std::int64_t rows, const std::optional<std::optional<TenantId>>& tenant);

// Inserts every row stamped with the transaction's tenant; the rows written.
[[nodiscard]] catalog::BResult<std::uint64_t> insert_batch(catalog::CatalogConn& conn,
                                                           const MutableTableDialect& dialect,
                                                           std::string_view table,
                                                           const arrow::RecordBatch& batch);
// With a key batch, first deletes the transaction tenant's rows of those
// keys; then inserts the batch. The rows inserted.
[[nodiscard]] catalog::BResult<std::uint64_t> write_batch(
    catalog::CatalogConn& conn, const MutableTableDialect& dialect,
    const MutableTableDefinition& definition, const arrow::RecordBatch& batch,
    const std::optional<arrow::RecordBatch>& keys);

// One extra column a read selects after the declared ones.
struct ColumnSpec {
  std::string name;
  arrow::DataTypePtr type;
};
// One array per declared column and per extra spec, in that order.
[[nodiscard]] catalog::BResult<std::vector<arrow::Array>> read_mutable_rows(
    catalog::CatalogConn& conn, const MutableTableDialect& dialect,
    const MutableTableDefinition& definition, const std::vector<ColumnSpec>& extra,
    std::optional<std::string_view> where, const catalog::CatalogArgs& args,
    std::string_view suffix = {});

// A stored definition row and its index rows as a definition.
[[nodiscard]] Result<MutableDefinitionPtr> decode_mutable_definition(
    const catalog::MutableTableRow& row, const std::vector<catalog::MutableIndexRow>& index_rows);

// One row, one non-null UInt64 column "count".
arrow::RecordBatch count_batch(std::uint64_t n);

enum class RewriteKind { Delete, Update };
std::string_view to_string(RewriteKind kind);

struct RewriteOutcome {
  // Written: the rows rewritten. Conflict: the selected rows that changed.
  bool conflict = false;
  std::uint64_t rows = 0;
};

// Drops rows selected more than once with the same result; the same row
// given two different new values is AmbiguousUpdate.
[[nodiscard]] Result<std::pair<arrow::RecordBatch, std::optional<arrow::RecordBatch>>>
dedupe_rewrite_rows(const MutableTableDefinition& definition, const arrow::RecordBatch& selected,
                    const std::optional<arrow::RecordBatch>& replacement);

// The step inside the rewrite's transaction: re-reads the selected rows'
// keys, and writes only if every selected row is still current. Selected
// rows of no tenant are left alone by a tenant and not counted.
[[nodiscard]] catalog::BResult<RewriteOutcome> apply_row_rewrite(
    catalog::CatalogConn& conn, const MutableTableDefinition& definition,
    const MutableTableDialect& dialect, const std::optional<TenantId>& tenant,
    const arrow::RecordBatch& selected, const std::optional<arrow::RecordBatch>& replacement);

// "(42, east)": a one-row key batch for messages.
std::string render_key_text(const arrow::RecordBatch& key);

// One mutable table as the session and the statements reach it.
class MutableTableProvider final : public db::MutableTableSource {
 public:
  MutableTableProvider(MutableDefinitionPtr definition,
                       std::shared_ptr<const MutableTableDialect> dialect)
      : definition_(std::move(definition)), dialect_(std::move(dialect)) {}

  const std::string& id() const override { return definition_->id; }
  std::optional<TenantId> owner() const override { return definition_->tenant; }
  const arrow::SchemaPtr& schema() const override { return definition_->schema; }
  const MutableTableDefinition& definition() const { return *definition_; }
  const MutableTableDialect& dialect() const { return *dialect_; }

  [[nodiscard]] Result<arrow::RecordBatch> scan(
      const db::MutableScanTenancy& tenancy) const override;
  // INSERT (replace false) or REPLACE INTO (replace true) of batches of the
  // declared schema, all in one transaction; the rows inserted.
  [[nodiscard]] Result<std::uint64_t> write(const std::vector<arrow::RecordBatch>& batches,
                                            bool replace,
                                            const std::optional<TenantId>& tenant) const;
  // Deletes the tenant's own rows (without a tenant: the rows of no tenant).
  [[nodiscard]] Result<std::uint64_t> truncate(const std::optional<TenantId>& tenant) const;
  // UPDATE / DELETE of the selected rows (the declared schema; for Update
  // with the replacement rows, row i replacing selected row i), through the
  // catalog's retrying serializable transaction.
  [[nodiscard]] Result<std::uint64_t> rewrite(const arrow::RecordBatch& selected,
                                              const std::optional<arrow::RecordBatch>& replacement,
                                              const std::optional<TenantId>& tenant) const;

 private:
  MutableDefinitionPtr definition_;
  std::shared_ptr<const MutableTableDialect> dialect_;
};

// The catalog side of the session's mutable tables: creation and loading.
class MutableTableStore final : public db::MutableStoreHandle {
 public:
  MutableTableStore(catalog::Catalog catalog, std::shared_ptr<const MutableTableDialect> dialect)
      : catalog_(std::move(catalog)), dialect_(std::move(dialect)) {}

  // Builds the store for the session's catalog, loads every stored table of
  // every tenant into the session, and leaves the store with the session.
  [[nodiscard]] static Result<std::shared_ptr<MutableTableStore>> open(db::Session& session,
                                                                       catalog::Catalog catalog);
  // The store the session was opened with, if any.
  static std::shared_ptr<MutableTableStore> of(const db::Session& session);

  const catalog::Catalog& catalog() const { return catalog_; }
  const std::shared_ptr<const MutableTableDialect>& dialect() const { return dialect_; }

  // Every stored definition, by id.
  [[nodiscard]] Result<std::vector<MutableDefinitionPtr>> load_all() const;
  // Stores the definition and creates its data table, key and indexes in
  // one transaction; then registers the table with the session. A client's
  // table may not take a reserved name.
  [[nodiscard]] Result<std::string> create_table(db::Session& session,
                                                 MutableTableDefinition definition,
                                                 bool system_table = false) const;
  // Drops the caller's own table (a tenant's, or one of no tenant for a
  // caller without one) and takes it out of the session. A table the caller
  // may read but does not own (a shared table, seen from a tenant) is not
  // found, and stays for everyone.
  [[nodiscard]] Status drop_table(db::Session& session, std::string_view id,
                                  const std::optional<TenantId>& tenant) const;
  std::shared_ptr<const MutableTableProvider> provider(MutableDefinitionPtr definition) const {
    return std::make_shared<MutableTableProvider>(std::move(definition), dialect_);
  }

 private:
  catalog::Catalog catalog_;
  std::shared_ptr<const MutableTableDialect> dialect_;
};

}  // namespace tavro::store

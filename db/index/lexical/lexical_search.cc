#include "db/index/lexical/lexical_search.h"

#include <chrono>

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/search_k.h"
#include "db/session/session.h"
#include "db/store/artifact/freshness.h"
#include "db/store/read/result_schema.h"
#include "db/store/read/table_providers.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::index {
namespace {

constexpr std::string_view kTarget = "tavro_db::index::lexical";
constexpr std::string_view kRowId = "_row_id";
constexpr std::string_view kText = "text";

TavroError schema_error(std::string_view table, std::string_view column, std::string expected,
                        std::string got) {
  return TavroError::Schema{std::string(table), std::string(column), std::move(expected),
                            std::move(got)};
}

// A column of the table's rows as text: text types as they are, any other
// cast to text.
Result<arrow::Array> text_column(const arrow::RecordBatch& batch, std::string_view table,
                                 std::string_view name) {
  arrow::Array column = batch.column_by_name(name);
  if (!column) return fail(schema_error(table, name, "Utf8", "missing"));
  switch (column.type()->id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8:
    case arrow::TypeId::Utf8View: return column;
    default: break;
  }
  auto cast = arrow::cast(column, arrow::utf8());
  if (!cast)
    return fail(
        schema_error(table, name, "Utf8",
                     fmt::format("{} ({})", column.type()->to_string(), cast.error().display())));
  return std::move(*cast);
}

// The documents of the table: one per row, in scan order.
Result<std::vector<LexicalDocument>> read_documents(const LexicalSearchContext& context,
                                                    const std::optional<TenantId>& tenant,
                                                    const store::CurrentTable& table) {
  const std::string& name = table.row.table_name;
  auto provider = context.store->table_provider(table);
  if (!provider) return fail(std::move(provider.error()));
  const auto& columns = *store::schema_of(**provider);
  for (std::string_view wanted : {kRowId, kText}) {
    const bool present = std::any_of(columns.begin(), columns.end(),
                                     [&](const store::ScanColumn& c) { return c.name == wanted; });
    if (!present) return fail(schema_error(name, wanted, "Utf8", "missing"));
  }
  const std::string sql =
      fmt::format("SELECT {}, {} FROM {}.{}", quote_ident(kRowId), quote_ident(kText),
                  quote_ident(store::kResultCatalogName), quote_ident(name));
  auto batches = context.session->execute_statement(sql, tenant);
  if (!batches) return fail(std::move(batches.error()));

  std::vector<LexicalDocument> documents;
  for (const auto& batch : *batches) {
    auto ids = text_column(batch, name, kRowId);
    if (!ids) return fail(std::move(ids.error()));
    auto texts = text_column(batch, name, kText);
    if (!texts) return fail(std::move(texts.error()));
    for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
      if (ids->is_null(i)) return fail(schema_error(name, kRowId, "a key on every row", "null"));
      documents.push_back(
          LexicalDocument{std::string(ids->bytes(i)),
                          texts->is_null(i) ? std::string() : std::string(texts->bytes(i))});
    }
  }
  return documents;
}

Result<LexicalIndexPtr> build_index(const LexicalSearchContext& context,
                                    const std::optional<TenantId>& tenant,
                                    const store::CurrentTable& table) {
  const std::string& name = table.row.table_name;
  // The table's own descriptor, from its materialization manifest: a
  // version added by a statement records that statement, not the analyzer.
  auto descriptor = store::materialized_descriptor_of(context.store->registry(), table.row);
  if (!descriptor) return fail(std::move(descriptor.error()));
  const auto* lexical = std::get_if<store::ProducingDescriptor::LexicalIndex>(&descriptor->value);
  if (!lexical)
    return fail(
        TavroError::Lexical{fmt::format("table '{}' records a {} descriptor, not a lexical index",
                                        name, store::descriptor_debug(*descriptor))});

  const auto started = std::chrono::steady_clock::now();
  auto documents = read_documents(context, tenant, table);
  if (!documents) return fail(std::move(documents.error()));
  const std::uint64_t count = documents->size();
  log::info(
      kTarget, "building lexical index",
      {{"table", name}, {"documents", count}, {"analyzer", store::as_str(lexical->analyzer)}});
  auto index = InMemoryLexicalIndex::build(std::move(*documents), lexical->analyzer);
  if (!index) return fail(std::move(index.error()));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  log::info(kTarget, "lexical index built",
            {{"table", name},
             {"documents", count},
             {"bytes", (*index)->bytes()},
             {"elapsed_ms", millis}});
  return index;
}

}  // namespace

Result<catalog::ResultTableRow> resolve_lexical_table(
    const store::ResultStore& store, const std::optional<TenantId>& tenant,
    const std::optional<std::string>& lexical_table, std::string_view source_id) {
  db::TenantScope scope(tenant);
  const catalog::ResultRepo repo(store.catalog());
  if (lexical_table) {
    auto row = repo.get_table(*lexical_table);
    if (!row) return fail(std::move(row.error()));
    if (row->kind != catalog::ResultTableKind::Lexical)
      return fail(schema_error(*lexical_table, "<kind>", "a lexical index",
                               fmt::format("a {} table", row->kind.name())));
    return row;
  }
  auto row = repo.find_latest_ready(source_id, catalog::ResultTableKind::Lexical, {});
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(TavroError::NotFound{NotFoundTarget{
        NotFoundTarget::ReadyIndex{std::string(source_id), ReadyIndexKind::Lexical}}});
  return std::move(**row);
}

Result<LexicalIndexPtr> load_lexical_index(const LexicalSearchContext& context,
                                           const std::optional<TenantId>& tenant,
                                           const store::CurrentTable& table,
                                           const store::InputAnchor& anchor) {
  return context.registry->get_or_build(anchor, [&]() -> Result<LexicalIndexPtr> {
    db::TenantScope scope(tenant);
    return build_index(context, tenant, table);
  });
}

Result<OpenedLexicalTable> open_lexical_table(const LexicalSearchContext& context,
                                              const std::optional<TenantId>& tenant,
                                              const std::optional<std::string>& lexical_table,
                                              std::string_view source_id) {
  auto row = resolve_lexical_table(*context.store, tenant, lexical_table, source_id);
  if (!row) return fail(std::move(row.error()));
  auto current = [&] {
    db::TenantScope scope(tenant);
    return context.store->load_current_manifest(*row);
  }();
  if (!current) return fail(std::move(current.error()));
  auto anchor =
      store::InputAnchor::result_digest(row->table_name, store::current_anchor_text(*current));
  auto index = load_lexical_index(context, tenant, *current, anchor);
  if (!index) return fail(std::move(index.error()));
  return OpenedLexicalTable{std::move(*current), std::move(anchor), std::move(*index)};
}

Result<std::shared_ptr<const MemoryTable>> search_lexical_table(const LexicalSearchContext& context,
                                                                const OpenedLexicalTable& opened,
                                                                std::string_view text,
                                                                std::uint64_t k,
                                                                const AdmittedSet& admitted) {
  if (auto allowed = check_search_k(k, context.store->ann().max_k); !allowed)
    return fail(std::move(allowed.error()));
  auto hits = opened.index->search(text, k, admitted);
  if (!hits) return fail(std::move(hits.error()));
  return lexical_hits_table(opened.table.row.source_id, std::move(*hits));
}

}  // namespace tavro::index

#pragma once

// Loading and searching the lexical index of a lexical table (a result
// table of kind lexical, whose rows are `_row_id` and `text`, recorded with
// a lexical-index descriptor naming its analyzer).
//
// A lexical search runs in three steps that its caller (the session's
// search operation) interleaves with its own: open_lexical_table finds the
// table and gets its index (from the registry, or built from the table's
// rows), the caller turns its filter into an AdmittedSet, and
// search_lexical_table ranks the rows and hands back the hits as a table.
// Every step runs for the tenant given to it: the table must be visible to
// that tenant, and its rows are read as that tenant reads them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/admitted_set.h"
#include "db/index/lexical/lexical_hits_table.h"
#include "db/index/lexical/lexical_index_registry.h"
#include "db/store/result_store.h"

namespace tavro::db {
class Session;
}

namespace tavro::index {

// What lexical search uses of its session.
struct LexicalSearchContext {
  std::shared_ptr<const store::ResultStore> store;
  // Whose query engine reads the tables.
  std::shared_ptr<db::Session> session;
  std::shared_ptr<LexicalIndexRegistry> registry;
};

// The named table as the tenant sees it (the repository's NotFound when it
// does not), which must be of kind lexical (Schema otherwise); without a
// name, the newest ready lexical table of the source (NotFound naming the
// source's missing lexical index when there is none).
[[nodiscard]] Result<catalog::ResultTableRow> resolve_lexical_table(
    const store::ResultStore& store, const std::optional<TenantId>& tenant,
    const std::optional<std::string>& lexical_table, std::string_view source_id);

// The index of the table in this state: the registry's, else built from
// the table's rows read through the query engine, once however many
// searches ask for it at the same time, and recorded.
[[nodiscard]] Result<LexicalIndexPtr> load_lexical_index(const LexicalSearchContext& context,
                                                         const std::optional<TenantId>& tenant,
                                                         const store::CurrentTable& table,
                                                         const store::InputAnchor& anchor);

struct OpenedLexicalTable {
  store::CurrentTable table;
  store::InputAnchor anchor;
  LexicalIndexPtr index;
};

// Resolves the table, its current state and its index.
[[nodiscard]] Result<OpenedLexicalTable> open_lexical_table(
    const LexicalSearchContext& context, const std::optional<TenantId>& tenant,
    const std::optional<std::string>& lexical_table, std::string_view source_id);

// The best k rows of the table for the text among the admitted ones, as the
// hits table of the table's recorded source. A k above [embedding.ann]
// max_k is refused before anything is searched.
[[nodiscard]] Result<std::shared_ptr<const MemoryTable>> search_lexical_table(
    const LexicalSearchContext& context, const OpenedLexicalTable& opened, std::string_view text,
    std::uint64_t k, const AdmittedSet& admitted);

}  // namespace tavro::index

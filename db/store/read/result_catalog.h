#pragma once

// The engine's "tavro" catalog: the result tables of the store, read by SQL
// as `tavro.<name>`. One per engine; the session attaches it when it opens
// and every store on that engine registers its tables in it.
//
// Scans read the Parquet fragments of a table's version with the engine's
// Parquet reader over exactly the listed objects (a name is never expanded
// as a pattern), hide the rows the version's deletion mask removes, and keep
// the engine's filter and projection pushdown. INSERT, UPDATE, DELETE and
// CREATE on the catalog are refused: result tables change only through the
// store.

#include <memory>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/store/read/result_schema.h"
#include "db/store/read/table_providers.h"

namespace tavro::engine {
class Engine;
}
namespace tavro::objstore {
class UrlStoreRegistry;
}

namespace tavro::store {

// A hidden column of every result table: the place, in its version's list
// of fragments, of the fragment a row is read from. A change that touches
// few rows finds by it the fragments it must write again; a condition on it
// skips the other fragments' objects unread.
inline constexpr std::string_view kFragmentColumn = "_tavro_fragment";

struct ResultCatalogHandles {
  std::shared_ptr<ResultTableSchemaProvider> tables;
  // The object stores the engine reads result objects from, by URL.
  std::shared_ptr<objstore::UrlStoreRegistry> stores;
};

// Attaches the catalog to the engine on the first call (before the engine's
// configuration is locked) and hands back the same handles afterwards.
[[nodiscard]] Result<ResultCatalogHandles> attach_result_catalog(engine::Engine& engine);

// The columns of the Parquet object at `url` as the engine reads them.
[[nodiscard]] Result<ScanSchemaPtr> infer_scan_schema(engine::Engine& engine,
                                                      const std::string& url);

}  // namespace tavro::store

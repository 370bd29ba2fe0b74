#pragma once

// A result table's Parquet object as the checks of recovery, reconcile and
// reuse need it: the parsed URL of the row's `parquet_path`, the guarded
// handle of its store, the object's path inside that store, and whether the
// object is there. Only failures other than an absent object are errors.

#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/storage/storage.h"
#include "db/storage/url.h"

namespace tavro::store {

struct TableObject {
  storage::StorageUrl url;
  storage::ObjectStoreHandle handle;
  std::string path;
  bool exists = false;
};

[[nodiscard]] Result<TableObject> head_table_object(storage::StorageRegistry& registry,
                                                    std::string_view parquet_path);

}  // namespace tavro::store

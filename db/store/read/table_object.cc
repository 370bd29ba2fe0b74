#include "db/store/read/table_object.h"

#include "db/storage/storage_error.h"

namespace tavro::store {

Result<TableObject> head_table_object(storage::StorageRegistry& registry,
                                      std::string_view parquet_path) {
  auto url = storage::StorageUrl::parse(parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  auto handle = storage::ObjectStoreHandle::resolve(registry, *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto exists = handle->head(*path);
  if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
  return TableObject{std::move(*url), std::move(*handle), std::move(*path), *exists};
}

}  // namespace tavro::store

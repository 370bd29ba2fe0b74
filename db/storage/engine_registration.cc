#include <fmt/format.h>

#include "db/storage/storage.h"
#include "platform/objstore/duckdb_file_system.h"

namespace tavro::storage {

Status StorageRegistry::register_with_query_engine(objstore::UrlStoreRegistry& engine,
                                                   const StorageUrl& url,
                                                   std::shared_ptr<objstore::ObjectStore> store) {
  StorageScheme scheme = url.scheme();
  if (!is_cloud(scheme)) return {};
  std::string_view text = url.text();
  std::string url_scheme(text.substr(0, text.find("://")));
  engine.register_store(url_scheme, url.store_root().bucket,
                        std::make_shared<ReadView>(std::move(store)));
  return {};
}

Status register_local_file_root(objstore::UrlStoreRegistry& engine,
                                std::vector<std::string> directories) {
  auto local = objstore::make_local_store(objstore::LocalOptions{std::move(directories)});
  if (!local)
    return fail(TavroError::config(
        fmt::format("the file:// root did not parse: {}", local.error().message)));
  engine.register_store("file", "", std::make_shared<ReadView>(std::move(*local)));
  return {};
}

}  // namespace tavro::storage

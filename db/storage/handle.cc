#include <fmt/format.h>

#include "db/storage/storage.h"

namespace tavro::storage {
namespace {

// A client failure kept whole as the source of an Io error.
class ObjectStoreFailure final : public ErrorCause {
 public:
  explicit ObjectStoreFailure(objstore::Error error) : error_(std::move(error)) {}
  std::string display() const override { return error_.display(); }
  std::string debug() const override {
    return fmt::format("ObjectStoreError {{ kind: {}, path: {}, message: {} }}",
                       objstore::to_string(error_.kind), quote_literal(error_.path),
                       quote_literal(error_.message));
  }
  objstore::ErrorKind kind() const { return error_.kind; }

 private:
  objstore::Error error_;
};

}  // namespace

bool is_network_failure(const StorageError& error) {
  const auto* io = error.as<StorageError::Io>();
  if (!io) return false;
  const auto* failure = dynamic_cast<const ObjectStoreFailure*>(io->source.get());
  return failure && failure->kind() == objstore::ErrorKind::Network;
}

StorageError storage_error_from_object_store(objstore::Error error, std::string_view path) {
  if (error.kind == objstore::ErrorKind::NotFound) {
    return StorageError::NotFound{std::string(path), error.display()};
  }
  return StorageError::Io{std::string(path),
                          std::make_shared<ObjectStoreFailure>(std::move(error))};
}

bool DeletionPermit::covers(std::string_view path) const {
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  if (!prefix.empty() && !rest.empty()) {
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return false;
  return rest.find('/') == std::string_view::npos;
}

StorageResult<ObjectStoreHandle> ObjectStoreHandle::resolve(StorageRegistry& registry,
                                                            const StorageUrl& url,
                                                            const CloudConfig* settings) {
  auto store = registry.handle_for(url, settings);
  if (!store) return storage_fail(std::move(store.error()));
  return ObjectStoreHandle(url, std::move(*store));
}

StorageResult<void> ObjectStoreHandle::put(std::string_view path, std::string_view bytes) const {
  auto done = store_->put(path, bytes, objstore::PutOptions{});
  if (!done) return storage_fail(storage_error_from_object_store(std::move(done.error()), path));
  return {};
}

StorageResult<std::string> ObjectStoreHandle::get(std::string_view path) const {
  auto got = store_->get(path, objstore::GetOptions{});
  if (!got) return storage_fail(storage_error_from_object_store(std::move(got.error()), path));
  return std::move(got->bytes);
}

StorageResult<std::string> ObjectStoreHandle::get_range(std::string_view path, std::uint64_t start,
                                                        std::uint64_t end) const {
  auto got = store_->get_range(path, start, end);
  if (!got) return storage_fail(storage_error_from_object_store(std::move(got.error()), path));
  return std::move(got->bytes);
}

StorageResult<bool> ObjectStoreHandle::head(std::string_view path) const {
  auto got = store_->head(path);
  if (got) return true;
  if (got.error().kind == objstore::ErrorKind::NotFound) return false;
  return storage_fail(storage_error_from_object_store(std::move(got.error()), path));
}

StorageResult<bool> ObjectStoreHandle::delete_object(std::string_view path) const {
  auto done = store_->remove(path);
  if (done) return false;
  if (done.error().kind == objstore::ErrorKind::NotFound) return true;
  return storage_fail(storage_error_from_object_store(std::move(done.error()), path));
}

StorageResult<bool> ObjectStoreHandle::delete_permitted(const DeletionPermit& permit,
                                                        std::string_view path) const {
  if (!permit.covers(path)) return storage_fail(StorageError::NotLicensed{std::string(path)});
  return delete_object(path);
}

StorageResult<std::vector<objstore::ObjectMeta>> ObjectStoreHandle::list(
    std::string_view prefix, const objstore::ListOptions& options) const {
  auto listed = store_->list(prefix, options);
  if (!listed)
    return storage_fail(storage_error_from_object_store(std::move(listed.error()), prefix));
  return std::move(listed->objects);
}

// --- read-only view -------------------------------------------------------

objstore::Error ReadView::refuse(std::string_view operation, std::string_view path) {
  return objstore::Error{
      objstore::ErrorKind::NotSupported,
      fmt::format(
          "`{}` through the query engine's object-store registry: that registry serves scans and "
          "is read-only; the engine's writes and deletes go through its own guarded storage handle",
          operation),
      std::string(path)};
}

std::string ReadView::describe() const {
  return fmt::format("ReadView({})", driver_->describe());
}

objstore::Result<objstore::PutResult> ReadView::put(std::string_view path, std::string_view,
                                                    const objstore::PutOptions&) {
  return std::unexpected(refuse("put", path));
}

objstore::Result<objstore::GetResult> ReadView::get(std::string_view path,
                                                    const objstore::GetOptions& options) {
  return driver_->get(path, options);
}

objstore::Status ReadView::remove(std::string_view path) {
  return std::unexpected(refuse("delete", path));
}

objstore::Result<objstore::ListPage> ReadView::list_page(std::string_view prefix,
                                                         const objstore::ListOptions& options,
                                                         std::string_view page_token) {
  return driver_->list_page(prefix, options, page_token);
}

objstore::Result<std::unique_ptr<objstore::Upload>> ReadView::put_multipart(
    std::string_view path, const objstore::PutOptions&) {
  return std::unexpected(refuse("put_multipart", path));
}

objstore::Result<std::unique_ptr<objstore::ReadStream>> ReadView::open_read(
    std::string_view path, std::size_t chunk_size) {
  return driver_->open_read(path, chunk_size);
}

}  // namespace tavro::storage

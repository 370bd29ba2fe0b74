#include "db/storage/storage_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro::storage {
namespace {

// The object-store not-found error met inside the engine becomes our NotFound.
TavroError storage_not_found(std::string path, std::string detail) {
  return to_tavro_error(StorageError::NotFound{std::move(path), std::move(detail)});
}

[[maybe_unused]] const bool kBuilderInstalled = [] {
  TavroError::set_storage_not_found_builder(&storage_not_found);
  return true;
}();

}  // namespace

std::string_view scheme_name(StorageScheme scheme) {
  switch (scheme) {
    case StorageScheme::File: return "File";
    case StorageScheme::Memory: return "Memory";
    case StorageScheme::S3: return "S3";
    case StorageScheme::Gcs: return "Gcs";
    case StorageScheme::Azure: return "Azure";
    case StorageScheme::R2: return "R2";
  }
  return "File";
}

bool is_cloud(StorageScheme scheme) {
  return scheme != StorageScheme::File && scheme != StorageScheme::Memory;
}

std::string StorageError::display() const {
  return std::visit(
      overloaded{
          [](const InvalidUrl& e) {
            return fmt::format("invalid storage URL '{}': {}", e.input, e.reason);
          },
          [](const SchemeNotEnabled& e) {
            return fmt::format(
                "storage scheme {} is not enabled in this build. Rebuild with the matching storage "
                "feature enabled (storage-s3 / storage-gcs / storage-azure).",
                scheme_name(e.scheme));
          },
          [](const DriverInit& e) {
            return fmt::format("driver init failed for {}: {}", scheme_name(e.scheme), e.reason);
          },
          [](const NotFound& e) { return fmt::format("no object at '{}': {}", e.path, e.detail); },
          [](const Io& e) {
            return fmt::format("object-store I/O error at '{}': {}", e.path,
                               e.source ? e.source->display() : std::string());
          },
          [](const Layout& e) { return fmt::format("layout error at '{}': {}", e.path, e.reason); },
          [](const NotPublished& e) {
            return fmt::format("no artifact bundle is published at '{}' (manifest.json absent)",
                               e.path);
          },
          [](const NotLicensed& e) {
            return fmt::format("cannot delete '{}': the presented licence does not cover it",
                               e.path);
          },
      },
      payload());
}

std::string StorageError::debug() const {
  auto q = [](std::string_view s) { return quote_literal(s); };
  return std::visit(
      overloaded{
          [&](const InvalidUrl& e) {
            return fmt::format("InvalidUrl {{ input: {}, reason: {} }}", q(e.input), q(e.reason));
          },
          [&](const SchemeNotEnabled& e) {
            return fmt::format("SchemeNotEnabled {{ scheme: {} }}", scheme_name(e.scheme));
          },
          [&](const DriverInit& e) {
            return fmt::format("DriverInit {{ scheme: {}, reason: {} }}", scheme_name(e.scheme),
                               q(e.reason));
          },
          [&](const NotFound& e) {
            return fmt::format("NotFound {{ path: {}, detail: {} }}", q(e.path), q(e.detail));
          },
          [&](const Io& e) {
            return fmt::format("Io {{ path: {}, source: {} }}", q(e.path),
                               e.source ? e.source->debug() : std::string("None"));
          },
          [&](const Layout& e) {
            return fmt::format("Layout {{ path: {}, reason: {} }}", q(e.path), q(e.reason));
          },
          [&](const NotPublished& e) {
            return fmt::format("NotPublished {{ path: {} }}", q(e.path));
          },
          [&](const NotLicensed& e) {
            return fmt::format("NotLicensed {{ path: {} }}", q(e.path));
          },
      },
      payload());
}

const ErrorCause* StorageError::source() const {
  if (const auto* io = as<Io>()) return io->source.get();
  return nullptr;
}

TavroError to_tavro_error(StorageError error) {
  return TavroError::Storage{std::make_shared<const StorageError>(std::move(error))};
}

const StorageError* storage_error_of(const TavroError& error) {
  const auto* storage = error.as<TavroError::Storage>();
  if (storage == nullptr) return nullptr;
  return dynamic_cast<const StorageError*>(storage->error.get());
}

}  // namespace tavro::storage

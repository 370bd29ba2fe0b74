#include "db/store/manifest/manifest_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

std::string ManifestIntegrityError::display() const {
  return std::visit(overloaded{
                        [](const NonCanonicalDescriptor& e) {
                          return fmt::format("producing descriptor is not canonicalisable: {}",
                                             e.message);
                        },
                        [](const SidecarMissing& e) {
                          return fmt::format("manifest sidecar missing for table `{}`", e.table);
                        },
                        [](const PostContractSidecarMissing& e) {
                          return fmt::format(
                              "table `{}` is post-contract but has no manifest sidecar (torn write "
                              "or bypassed funnel)",
                              e.table);
                        },
                        [](const IncompatibleManifestVersion& e) {
                          return fmt::format(
                              "manifest format version {} is incompatible with supported version "
                              "{}; re-emit the artifact",
                              e.found, e.supported);
                        },
                        [](const ParquetFooterUnreadable& e) {
                          return fmt::format("parquet footer unreadable: {}", e.message);
                        },
                        [](const SerialisationFailure& e) {
                          return fmt::format("manifest serialisation error: {}",
                                             e.error ? e.error->display() : std::string());
                        },
                        [](const StorageFailure& e) { return e.error.display(); },
                    },
                    payload());
}

TavroError ManifestIntegrityError::to_tavro_error() const {
  if (const auto* s = std::get_if<SerialisationFailure>(&payload()))
    return TavroError::Json{s->error};
  if (const auto* s = std::get_if<StorageFailure>(&payload()))
    return storage::to_tavro_error(s->error);
  return TavroError::catalog(display());
}

ServerFacts ServerFacts::current() {
  ServerFacts facts;
  facts.version = std::string(kEngineVersion);
  facts.source_engines = {"postgres", "mysql"};
  std::sort(facts.source_engines.begin(), facts.source_engines.end());
  facts.storage_schemes = {"file", "memory", "s3", "r2", "gs", "azure"};
  std::sort(facts.storage_schemes.begin(), facts.storage_schemes.end());
  facts.storage_schemes.erase(
      std::unique(facts.storage_schemes.begin(), facts.storage_schemes.end()),
      facts.storage_schemes.end());
  return facts;
}

}  // namespace tavro::store

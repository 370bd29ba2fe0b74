#pragma once

// Integrity faults of the result store's manifests and sidecars, and the
// build facts a server reports about itself.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error_cause.h"
#include "base/tavro_error.h"
#include "base/variant_error.h"
#include "db/storage/storage_error.h"

namespace tavro::store {

struct ManifestIntegrityErrorKinds {
  struct NonCanonicalDescriptor {
    std::string message;
  };
  struct SidecarMissing {
    std::string table;
  };
  struct PostContractSidecarMissing {
    std::string table;
  };
  struct IncompatibleManifestVersion {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct ParquetFooterUnreadable {
    std::string message;
  };
  struct SerialisationFailure {
    std::shared_ptr<const JsonError> error;
  };
  struct StorageFailure {
    storage::StorageError error;
  };

  using Payload = std::variant<NonCanonicalDescriptor, SidecarMissing, PostContractSidecarMissing,
                               IncompatibleManifestVersion, ParquetFooterUnreadable,
                               SerialisationFailure, StorageFailure>;
};

class ManifestIntegrityError : public ManifestIntegrityErrorKinds,
                               public VariantError<ManifestIntegrityErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const;

  // Serialisation failures become the Json kind, storage failures the
  // Storage kind (each keeping its error), every other fault the Catalog kind
  // with this error's text.
  TavroError to_tavro_error() const;
};

// What the program is: fixed at build time.
struct ServerFacts {
  std::string version;
  std::vector<std::string> source_engines;
  std::vector<std::string> storage_schemes;
  // Filled by the handler that answers.
  std::vector<std::string> handler_names;
  std::string broker_kind;

  static ServerFacts current();
  bool operator==(const ServerFacts&) const = default;
};

}  // namespace tavro::store

#pragma once

// The errors of object storage. Outside this folder a StorageError travels
// inside the Storage kind of TavroError ("Storage error: {}").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_cause.h"
#include "base/tavro_error.h"
#include "base/variant_error.h"

namespace tavro::storage {

// The scheme of a storage URL; shown in texts by these names.
enum class StorageScheme : std::uint8_t { File, Memory, S3, Gcs, Azure, R2 };
std::string_view scheme_name(StorageScheme scheme);
bool is_cloud(StorageScheme scheme);

struct StorageErrorKinds {
  struct InvalidUrl {
    std::string input;
    std::string reason;
  };
  struct SchemeNotEnabled {
    StorageScheme scheme;
  };
  struct DriverInit {
    StorageScheme scheme;
    std::string reason;
  };
  struct NotFound {
    std::string path;
    std::string detail;
  };
  // The client's failure is kept whole.
  struct Io {
    std::string path;
    std::shared_ptr<const ErrorCause> source;
  };
  struct Layout {
    std::string path;
    std::string reason;
  };
  struct NotPublished {
    std::string path;
  };
  struct NotLicensed {
    std::string path;
  };

  using Payload = std::variant<InvalidUrl, SchemeNotEnabled, DriverInit, NotFound, Io, Layout,
                               NotPublished, NotLicensed>;
};

class StorageError final : public ErrorCause,
                           public StorageErrorKinds,
                           public VariantError<StorageErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const override;
  std::string debug() const override;
  const ErrorCause* source() const override;
};

// The Storage kind of TavroError holding `error`.
TavroError to_tavro_error(StorageError error);

// The StorageError a TavroError of the Storage kind holds; nullptr otherwise.
const StorageError* storage_error_of(const TavroError& error);

template <typename T>
using StorageResult = std::expected<T, StorageError>;

inline std::unexpected<StorageError> storage_fail(StorageError e) {
  return std::unexpected(std::move(e));
}

}  // namespace tavro::storage

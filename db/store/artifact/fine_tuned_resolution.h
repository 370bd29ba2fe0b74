#pragma once

// The catalog's answer to "is this requested model one of ours?", the step
// the model resolver asks before it treats a name as a hub id, a local path
// or a remote endpoint. A fine-tuned model is an adapter bundle applied on
// a base model; every state in which serving would silently use the
// unadapted base model is refused: a name carrying the reserved fine-tuned
// prefix without a row, such a row of another type, a fine-tuned row
// without its base model or without a location. (A bundle that is absent
// or fails its integrity check is refused by fetch_fine_tuned_adapter.)
//
// Only reads the catalog.

#include <string>
#include <string_view>
#include <variant>

#include "db/catalog/repo/model_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::store {

inline constexpr std::string_view kFineTunedPrefix = "tavro:fine-tuned:";
inline constexpr std::string_view kFineTunedModelType = "fine-tuned";

struct CatalogModelClass {
  // The resolver goes on with its own rules.
  struct NotHandled {};
  // Resolve base_model_id first, then the adapter's location.
  struct FineTuned {
    catalog::ModelRow row;
    std::string base_model_id;
  };
  // A model registered with a local directory that exists.
  struct RegisteredDirectory {
    catalog::ModelRow row;
    std::string directory;
  };
  std::variant<NotHandled, FineTuned, RegisteredDirectory> value;
};

// `reference` is the requested model's text form, used as the catalog name
// and in every message.
[[nodiscard]] Result<CatalogModelClass> classify_catalog_model(
    const catalog::TenantCatalog& catalog, std::string_view reference);

// The adapter bundle's prefix of a fine-tuned row; asked only once its base
// model has resolved. Model errors for a row without a location or with one
// that is no storage URL.
[[nodiscard]] Result<storage::StorageUrl> fine_tuned_adapter_location(
    const catalog::ModelRow& row, std::string_view reference, std::string_view base_model_id);

}  // namespace tavro::store

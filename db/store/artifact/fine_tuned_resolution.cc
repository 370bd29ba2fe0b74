#include "db/store/artifact/fine_tuned_resolution.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "db/catalog/repo/model_repo.h"

namespace tavro::store {
namespace {

TavroError model_error(std::string_view reference, std::string message) {
  return TavroError::Model{std::string(reference), std::move(message)};
}

}  // namespace

Result<CatalogModelClass> classify_catalog_model(const catalog::TenantCatalog& catalog,
                                                 std::string_view reference) {
  auto row = catalog::ModelRepo(catalog).get_model(reference);
  if (!row) return fail(std::move(row.error()));
  const bool prefixed = reference.starts_with(kFineTunedPrefix);
  if (!*row) {
    if (!prefixed) return CatalogModelClass{CatalogModelClass::NotHandled{}};
    return fail(
        TavroError::NotFound{NotFoundTarget{NotFoundTarget::Model{std::string(reference)}}});
  }
  catalog::ModelRow& m = **row;
  if (m.model_type == kFineTunedModelType) {
    if (!m.base_model_id)
      return fail(model_error(
          reference,
          fmt::format("fine-tuned model '{}' has no base_model_id recorded in the catalog — its "
                      "lineage pointer was never written or was lost; refusing to silently "
                      "resolve it as a directly-registered model, which would misread its "
                      "adapter-only artifact directory as a full checkpoint",
                      reference)));
    std::string base = *m.base_model_id;
    return CatalogModelClass{CatalogModelClass::FineTuned{std::move(m), std::move(base)}};
  }
  if (prefixed)
    return fail(model_error(
        reference,
        fmt::format("'{}' carries the reserved fine-tuned-output prefix '{}' but its catalog row "
                    "is typed '{}', not 'fine-tuned' — the row was rewritten after the fine-tune "
                    "job finalized it. Refusing to resolve it as a base model, which would "
                    "silently serve the unadapted checkpoint with no signal. Remedy: re-run the "
                    "fine-tune job that produced this id so it re-finalizes the row.",
                    reference, kFineTunedPrefix, m.model_type)));
  const auto* external =
      m.location ? std::get_if<catalog::ModelLocation::External>(&m.location->value) : nullptr;
  if (!external) return CatalogModelClass{CatalogModelClass::NotHandled{}};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(external->text, ec)))
    return CatalogModelClass{CatalogModelClass::NotHandled{}};
  std::string dir = external->text;
  return CatalogModelClass{CatalogModelClass::RegisteredDirectory{std::move(m), std::move(dir)}};
}

Result<storage::StorageUrl> fine_tuned_adapter_location(const catalog::ModelRow& row,
                                                        std::string_view reference,
                                                        std::string_view base_model_id) {
  if (!row.location)
    return fail(model_error(
        reference, fmt::format("fine-tuned model '{}' has no location recorded in the catalog — "
                               "its adapter bundle was never attached; refusing to silently "
                               "serve the unadapted base model '{}'",
                               reference, base_model_id)));
  auto url = row.location->from_stored();
  if (!url) {
    const auto* external = std::get_if<catalog::ModelLocation::External>(&row.location->value);
    return fail(model_error(
        reference,
        fmt::format("fine-tuned model '{}' location '{}' is not a valid storage URL: {} — this "
                    "catalog record's pointer is corrupted",
                    reference, external ? external->text : std::string(), url.error().display())));
  }
  return std::move(*url);
}

}  // namespace tavro::store

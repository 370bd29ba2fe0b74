#pragma once

// The model repository: the reads of models rows by name (the caller's own
// row before a global one), the listing, the delete that first counts what
// still refers to the model, and the load bookkeeping that records a model
// the server loaded. The bookkeeping is keyed by the tenant it registers
// under, never writes over a training job's output (a row with an artifact)
// nor over another owner's row, and refuses a name holding "::".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/catalog/repo/model_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

// A model the cache has loaded, as the bookkeeping records it.
struct LoadedModelRecord {
  std::string name;
  std::int32_t version = 1;
  std::string model_type;  // "huggingface", "local" or "remote"
  config::ModelTask task = config::ModelTask::TextEmbedding;
  bool remote = false;
  std::optional<std::string> external_location;
  std::optional<std::string> base_model_id;
  std::optional<std::string> config_json;
};

struct ModelDeleteOutcome {
  struct Referenced {
    std::vector<std::string> referrers;  // in the order of the checks
  };
  struct Deleted {
    std::uint64_t rows = 0;
  };
  std::variant<Referenced, Deleted> value;
};

// The model types the load bookkeeping may write over.
bool is_generic_model_type(std::string_view model_type);

class ModelRepo {
 public:
  explicit ModelRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  [[nodiscard]] Result<std::optional<ModelRow>> get_model(std::string_view name) const;
  [[nodiscard]] Result<std::optional<ModelRow>> lookup_model(std::string_view name,
                                                             std::int32_t version) const;
  [[nodiscard]] Result<std::vector<ModelRow>> list_models() const;
  // Serializable on Postgres; not retried.
  [[nodiscard]] Result<ModelDeleteOutcome> delete_model(std::string_view name,
                                                        std::string_view model_id,
                                                        std::uint32_t retention_days) const;
  // The row id is the tenant's model key; the row is the tenant's.
  [[nodiscard]] Result<void> register_loaded_model(const std::optional<TenantId>& tenant,
                                                   const LoadedModelRecord& model) const;

 private:
  TenantCatalog catalog_;
};

// The load bookkeeping of the model cache: looks the model up (version 1,
// the current task's tenant) and registers it unless the row found is a
// catalog-managed record of another kind, which is left alone.
[[nodiscard]] Result<void> register_loaded(const ModelRepo& repo,
                                           const std::optional<TenantId>& tenant,
                                           const LoadedModelRecord& model);

}  // namespace tavro::catalog

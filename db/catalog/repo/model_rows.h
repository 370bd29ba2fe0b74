#pragma once

// Registered models as the catalog stores them: the row record, where the
// model's files live, the metadata text, the model id of a registration and
// the upsert of a model registered by a training run.
//
// A model id is "[tenant::]name::version". A name holding "::" could spell
// another tenant's id (a global model named "<tenant>::foo" would be
// "<tenant>::foo::1"), so such names are refused; and the upsert of a model
// row updates an existing row only when it has the same owner, so no
// registration ever takes over another tenant's row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/tenant_id.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/backend/transaction.h"
#include "db/config/config.h"
#include "db/storage/url.h"

namespace tavro::catalog {

enum class ModelBackend : std::uint8_t { Local, Remote };
// The stored names of the two backends.
inline constexpr std::string_view kLocalBackendName = "candle";
inline constexpr std::string_view kRemoteBackendName = "remote";

struct ModelLocation {
  struct Artifact {
    storage::StorageUrl url;
  };
  struct External {
    std::string text;
  };  // parsed only when used
  std::variant<Artifact, External> value;

  // Artifact: its URL; External: the text parsed as a storage URL.
  storage::StorageResult<storage::StorageUrl> from_stored() const;
};

// A stored artifact prefix as a storage URL; a Storage error otherwise.
[[nodiscard]] Result<storage::StorageUrl> parse_artifact_location(std::string_view text);

struct ModelRow {
  std::string model_id;
  std::string name;
  std::string model_type;
  config::ModelTask task = config::ModelTask::TextEmbedding;
  ModelBackend backend = ModelBackend::Local;
  std::int32_t version = 1;  // 1 when the column is NULL
  std::string status;
  std::string created_at;
  std::optional<ModelLocation> location;
  std::optional<std::string> base_model_id;
  std::optional<std::string> config_json;

  [[nodiscard]] static BResult<ModelRow> decode(const CatalogRow& row);
};

// {"base_model_id":...,"config_json":...}, compact, nulls for absent values.
std::string model_metadata_json(const std::optional<std::string>& base_model_id,
                                const std::optional<std::string>& config_json);

// Refuses a model name that could spell another model's id: empty, or
// holding "::".
[[nodiscard]] Status check_model_name(std::string_view name);

// "tenant::name::version" or "name::version".
std::string model_cache_key(const std::optional<TenantId>& tenant, std::string_view name,
                            std::int64_t version);

// What a training run registers.
struct TrainedModelSpec {
  std::string name;
  std::string model_type{};
  config::ModelTask task = config::ModelTask::TextEmbedding;
  bool remote = false;
  std::optional<std::string> base_model_id{};
  std::optional<std::string> config_json{};
  std::int32_t version = 1;
};

struct TrainedModelRow {
  std::string model_id;
  std::string name;
  std::string model_type;
  std::string task;
  std::string backend;
  std::string status;
  std::string metadata;
  std::int32_t version = 1;
  std::optional<TenantId> tenant;
  std::optional<std::string> artifact_prefix;
};

// Refuses a name check_model_name refuses.
[[nodiscard]] Result<TrainedModelRow> trained_model_row(const std::optional<TenantId>& tenant,
                                                        const TrainedModelSpec& spec,
                                                        std::string_view status);
[[nodiscard]] Result<TrainedModelRow> trained_model_insert(const std::optional<TenantId>& tenant,
                                                           const TrainedModelSpec& spec,
                                                           std::string_view status,
                                                           std::string artifact_prefix);

// Inserts the row, or updates the existing row of that id when it belongs to
// the same owner (the same tenant, or both global). An id held by another
// owner changes nothing and is a Constraint error on "models".
[[nodiscard]] BResult<void> upsert_trained_model(CatalogConn& conn, const TrainedModelRow& row,
                                                 std::string_view stamp);
// The same statement; the affected-row count (0: another owner's id).
[[nodiscard]] BResult<std::uint64_t> upsert_trained_model_rows(CatalogConn& conn,
                                                               const TrainedModelRow& row,
                                                               std::string_view stamp);

}  // namespace tavro::catalog

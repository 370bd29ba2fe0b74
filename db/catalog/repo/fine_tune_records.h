#pragma once

// What a fine-tune completion writes: the models row of the output model and
// of each epoch checkpoint registered as a model of its own, each over the
// artifact prefix its run staged, and what a completion that reuses a
// published artifact reports.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/catalog/repo/artifact_repo.h"
#include "db/catalog/repo/model_rows.h"

namespace tavro::catalog {

// The models row to write; its name has passed the model-id guard.
using FineTunedModelRecord = TrainedModelRow;

// What the worker asks to register over one staged artifact.
struct ModelRegistrationRequest {
  TrainedModelSpec spec;
  std::string artifact_prefix;
  StagingOwner owner;
  std::optional<ArtifactIdentity> identity;
};

struct ModelRegistration {
  FineTunedModelRecord record;
  std::string artifact_prefix;
  StagingOwner owner;
  std::optional<ArtifactIdentity> identity;

  // Refuses a model name the model-id guard refuses.
  [[nodiscard]] static Result<ModelRegistration> build(const std::optional<TenantId>& tenant,
                                                       const ModelRegistrationRequest& request,
                                                       std::string_view status);
};

inline constexpr std::string_view kOutputModelStatus = "registered";
inline constexpr std::string_view kCheckpointModelStatus = "checkpoint";

struct ReuseCompletion {
  struct NothingToReuse {};
  struct NotFinished {};
  struct Reused {
    std::string artifact;  // the reused prefix's URL text
    std::vector<ArtifactLocation> retired;
  };
  std::variant<NothingToReuse, NotFinished, Reused> value;
};

}  // namespace tavro::catalog

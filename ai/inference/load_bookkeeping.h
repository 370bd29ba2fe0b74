#pragma once

// The catalog's record of a model this process loaded: one models row per
// model served, written for the tenant the loading task runs for (or shared
// when none), idempotent across reloads. A row another part of the system
// manages is left alone, and a training job's output is never written over.

#include <optional>
#include <string>

#include "ai/model/model_source.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/model_repo.h"

namespace tavro::inference {

// The row records the source's text and kind, the task (text embedding
// when none is given) and where the model lives (its files' directory, a
// remote model's endpoint), when known. Blocking: one read-only look-up,
// then one writing transaction.
[[nodiscard]] Status record_model_load(const catalog::TenantCatalog& catalog,
                                       const model::ModelSource& source,
                                       std::optional<config::ModelTask> task,
                                       std::optional<std::string> location);

}  // namespace tavro::inference

#pragma once

// The catalog's record of a model this process loaded: one models row per
// model served, written for the tenant the loading task runs for (or shared
// when none), idempotent across reloads. A row another part of the system
// manages is left alone, and a training job's output is never written over.

#include <optional>

#include "ai/model/model_files.h"
#include "ai/model/model_source.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/model_repo.h"

namespace tavro::inference {

// The row records the source's text and kind, the task (text embedding
// when none is given) and the directory the files were read from. Blocking: one read-only look-up,
// then one writing transaction.
[[nodiscard]] Status record_model_load(const catalog::TenantCatalog& catalog,
                                       const model::ModelSource& source,
                                       std::optional<model::ModelTask> task,
                                       const model::ResolvedModel& files);

}  // namespace tavro::inference

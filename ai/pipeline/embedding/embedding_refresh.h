#pragma once

// Refresh of a generated embedding table after its source changed: one
// engine query joins the source's (key, content hash) with the table's
// live (`_row_id`, `_content_hash`) and sorts every key into new, changed,
// gone or unchanged; only new and changed rows are embedded, with the model
// and width the table recorded (never anything a caller names). The new
// version lists the parent's fragments and segments, plus one fragment (and
// its segments) of the embedded rows, under a mask that hides the changed
// keys' old rows and, under `tombstone`, the gone keys. It is published by
// compare-and-set on the version it was built from, so a refresh racing
// another writer of the table publishes only when it was first.
//
// Before anything is embedded the table's definition is checked against
// the model files as they are now: a model changed on disk would mix two
// embedding spaces in one table (DefinitionDrift). With nothing new,
// changed or gone, nothing is written and the report says unchanged.

#include <string_view>

#include "ai/pipeline/embedding/embedding_env.h"
#include "ai/pipeline/embedding_upkeep.h"

namespace tavro::pipeline::embedding {

[[nodiscard]] Result<RefreshReport> refresh_embedding_table(const EmbeddingEnv& env,
                                                            std::string_view table_name,
                                                            DeletePolicy deletes);

}  // namespace tavro::pipeline::embedding

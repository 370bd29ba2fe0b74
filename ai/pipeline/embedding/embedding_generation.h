#pragma once

// Embedding generation: a registered source becomes an embedding table in
// one streaming pass. The engine scans the source ordered by key (the key
// cast to text, the content columns and their content hash); batches go
// through the encoder, bounded by `[inference] batch_size` and
// `batch_tokens`; vectors are served at the width resolve_served_width
// gives; the rows stream through the result-table sink, which builds the
// index segments as for any embedding table. The source is never held in
// memory whole.
//
// The table records the "embedding" descriptor (model, task, source,
// columns, key column, width) and the model's content digest in its
// environment, so a refresh can tell when the model files changed. Its
// input anchor pins the source by a digest of its (key, content hash)
// pairs: with `use`, a ready table of the same definition over the same
// source content is returned instead of building.
//
// Image content is one column a row: a file path, read only below a
// `[sources] roots` entry, or the encoded bytes. Audio is not built yet.
//
// Refusals: NonUniqueKey (scan "source") when keys repeat; a null key or a
// row the model cannot embed ends the run. Nothing is published on any
// failure, and a job stopped meanwhile gets its table aborted.

#include "ai/job/job_spec.h"
#include "ai/pipeline/embedding/embedding_env.h"

namespace tavro::pipeline::embedding {

struct GeneratedTable {
  catalog::ResultTableRow row;
  bool reused = false;
};

// Image and audio content is one medium a row: exactly one column
// (Inference "{} embeddings take exactly one content column, got {}"); text
// takes any number. A caller's mistake, checked before any job is begun.
[[nodiscard]] Status check_embedding_columns(const job::EmbeddingRequest& request);

[[nodiscard]] Result<GeneratedTable> generate_embedding_table(const EmbeddingEnv& env,
                                                              const job::EmbeddingRequest& request);

}  // namespace tavro::pipeline::embedding

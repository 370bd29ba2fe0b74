#pragma once

// The canonical text of a fine-tune's job spec: what a fine-tuned model
// records as `spec_canonical` so that its training can be replayed. Compact
// JSON tagged by "kind", every object's keys in ascending byte order at every
// depth, arrays in their order: equal specs give byte-equal texts. The job's
// cache policy is left out (it does not change what is trained), so two
// specs that differ only in it share one text, and a spec read back from a
// text carries the default policy.

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/job/job_spec.h"
#include "base/tavro_error.h"
#include "db/store/manifest/json_read.h"

namespace tavro::job {

// The encoding version written beside the text.
inline constexpr std::uint32_t kSpecSchemaVersion = 2;

// The value with every object's members ordered by key (bytes, ascending,
// stable), recursively; arrays keep their order.
store::json::Value canonical_json_value(store::json::Value value);

// The compact text of a value, members in the order they stand.
std::string compact_json_text(const store::json::Value& value);

// A fine_tune or graph_fine_tune spec to its canonical text (FineTune
// "fine-tune spec is not canonicalisable: {}" when a float is not finite).
[[nodiscard]] Result<std::string> canonicalise_fine_tune_spec(const TrainingSpec& spec);

// Back to the job spec. Refuses another version before looking at the text,
// then anything that is not one canonical document (FineTune).
[[nodiscard]] Result<TrainingSpec> decode_spec_canonical(std::string_view text,
                                                         std::uint32_t spec_schema_version);

}  // namespace tavro::job

#pragma once

// Running a derived table's recorded production again. The producing
// descriptor (the current version's, else the materialization manifest's)
// is turned back into the request its verb was given and run through that
// verb, as a client call would run it, with the cache bypassed: a replay
// always computes.

#include <optional>
#include <string>

#include "ai/pipeline/recompute/recompute_env.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::pipeline::recompute {

// One recomputed table: the cache outcome its verb reported (none where
// the replay reports none), its name and the table the replay produced.
struct RecomputedTable {
  std::optional<job::CacheOutcome> outcome;
  std::string table;
  std::string produced;
  bool operator==(const RecomputedTable&) const = default;
};

[[nodiscard]] Result<RecomputedTable> recompute_one_table(const RecomputeEnv& env,
                                                          const catalog::ResultTableRow& row);

// The dispatch on the descriptor's kind; `row` is the table recomputed.
[[nodiscard]] Result<ReplayedTable> replay_descriptor(const store::ProducingDescriptor& descriptor,
                                                      const RecomputeEnv& env,
                                                      const catalog::ResultTableRow& row);

// A recorded input re-pinned to its current state: an instant stays as it
// is, a result table's anchor becomes the digest of its current version; an
// external source version cannot be re-resolved here (NotRecomputable).
[[nodiscard]] Result<store::InputAnchor> reresolve_input_anchor(const RecomputeEnv& env,
                                                                const catalog::ResultTableRow& row,
                                                                const store::InputAnchor& anchor);

// The structure request a replay starts from: the verb's defaults, of
// which only the hop cap survives the replay's overwrites.
job::StructureRequest structure_request_with_defaults(std::string source_id,
                                                      job::EdgeSourceRef edge_source);

}  // namespace tavro::pipeline::recompute

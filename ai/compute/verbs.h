#pragma once

// The session verbs that run a compute job inline and answer with the table
// it produced, read back from the catalog. Each records one inline job of
// the current tenant; the job's row ends completed, failed or cancelled with
// the same error the verb returns.

#include <memory>
#include <string>

#include "ai/compute/inline_run.h"

namespace tavro::compute {

[[nodiscard]] Result<catalog::ResultTableRow> build_lexical_index(
    const std::shared_ptr<ai::InferenceSession>& session, std::string source_id,
    job::BuildLexicalIndex params);

[[nodiscard]] Result<catalog::ResultTableRow> asof_join(
    const std::shared_ptr<ai::InferenceSession>& session, std::string spine, std::string facts,
    job::AsofJoinSpec spec);

}  // namespace tavro::compute

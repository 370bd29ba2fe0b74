#pragma once

// Erasing the partial result an earlier attempt of a job recorded, before
// this attempt materializes the result anew. Only the current attempt can
// clear it, and only the record it read; the answer is whether this call
// cleared it, never an error: the caller materializes anew either way.

#include <string_view>

#include "db/catalog/catalog.h"
#include "db/catalog/repo/jobs_repo.h"

namespace tavro::compute {

bool clear_partial_result(const catalog::Catalog& catalog, const catalog::JobLease& attempt,
                          std::string_view partial_result);

}  // namespace tavro::compute

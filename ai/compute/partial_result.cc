#include "ai/compute/partial_result.h"

#include "platform/telemetry/log.h"

namespace tavro::compute {

bool clear_partial_result(const catalog::Catalog& catalog, const catalog::JobLease& attempt,
                          std::string_view partial_result) {
  auto cleared = catalog::JobsRepo(catalog).clear_partial_result(attempt, partial_result);
  if (!cleared) {
    log::warn("tavro_ai::jobs",
              "clear_partial_result failed; this attempt's create_result_table may be superseded",
              {{"job_id", attempt.job_id}, {"error", cleared.error().display()}});
    return false;
  }
  if (!*cleared)
    log::debug("tavro_ai::jobs",
               "partial_result already cleared or this attempt superseded; materializing anew "
               "regardless",
               {{"job_id", attempt.job_id}});
  return *cleared;
}

}  // namespace tavro::compute

#pragma once

// FineTuneConfig as a member of a record under construction: "config", an
// object of its 30 members in declared order, absent optionals as null.

#include "ai/job/json_writer.h"
#include "ai/job/training_config.h"

namespace tavro::job {

void serialize_fine_tune_config(const FineTuneConfig& config, JsonObjectBuilder& builder);

}  // namespace tavro::job

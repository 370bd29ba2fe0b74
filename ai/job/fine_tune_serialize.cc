#include "ai/job/fine_tune_serialize.h"

#include "ai/job/nested_records.h"

namespace tavro::job {

void serialize_fine_tune_config(const FineTuneConfig& config, JsonObjectBuilder& builder) {
  // The job spec's own writer holds the member forms; one writer, one text.
  detail::write_fine_tune_config(builder.member("config"), config);
}

}  // namespace tavro::job

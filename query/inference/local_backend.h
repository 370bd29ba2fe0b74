#pragma once

// The operators' loader over the session's model cache: every load runs
// under the tenant the cache context was made for, whichever thread of the
// chain asks.

#include <memory>

#include "ai/inference/backend.h"
#include "query/inference/inference_spec.h"

namespace tavro::query {

std::shared_ptr<const BackendLoader> cache_backend_loader(inference::InferenceContext context);

}  // namespace tavro::query

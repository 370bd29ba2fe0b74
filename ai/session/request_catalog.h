#pragma once

// Internal to ai/session: the catalog a request's repository steps run on.

#include <optional>

#include "ai/session/inference_session.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::ai {

// The session's catalog with an empty binding: the tenant comes from the
// request's scope only, never from a tenant bound to the process.
inline catalog::TenantCatalog request_catalog(const InferenceSession& session) {
  return catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt));
}

}  // namespace tavro::ai

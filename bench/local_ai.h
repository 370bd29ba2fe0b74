#pragma once

// The AI session of this process over a migrated catalog, for benchmarks
// that call the session's verbs in process.

#include <memory>
#include <optional>

#include "ai/session/inference_session.h"
#include "bench/must.h"
#include "db/catalog/open_catalog.h"

namespace tavro::bench {

// `catalog` holds the catalog the session reads for as long as it lives.
inline std::shared_ptr<ai::InferenceSession> open_local_ai(
    const std::shared_ptr<config::TavroConfig>& config, std::optional<catalog::Catalog>& catalog) {
  auto opened = catalog::open_catalog(*config);
  must(opened.has_value(), "catalog");
  catalog.emplace(std::move(*opened));
  must(catalog->migrate().has_value(), "migrate");
  auto session = db::Session::open(nullptr, config, db::TenantBinding::make());
  must(session.has_value(), "session");
  auto ai = ai::InferenceSession::open({config, *catalog, std::move(*session), nullptr});
  must(ai.has_value(), ai ? "" : ai.error().display());
  return std::move(*ai);
}

}  // namespace tavro::bench

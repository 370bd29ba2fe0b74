#pragma once

// Internal to db/source: the tables of a file source (Parquet, CSV or JSON
// files under a local root or an object-store prefix).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/source/source_engine.h"
#include "db/source/source_registry.h"

namespace tavro::source {

// The one table of a file source. Local paths are read only below a
// configured source root and never in or around the server's own
// directories; cloud URLs only with the source's own credentials and never
// inside the result root. The source's store is lent to the engine under a
// key of its own.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>>>
build_file_provider(SourceEngine& engine, const SourceBuildOptions& options,
                    std::string_view source_id, const SourceConnection& connection,
                    const std::optional<TenantId>& owner);

}  // namespace tavro::source

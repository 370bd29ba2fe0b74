#pragma once

// Comparing what a result was produced from with what would produce it now:
// input-anchor lists as sets, fully pinned anchor lists, and model identities
// field by field (the weights and quantization decide, not how they ran).

#include <optional>
#include <vector>

#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

// Same length, and each side's anchors all found in the other.
bool same_anchor_set(const std::vector<InputAnchor>& a, const std::vector<InputAnchor>& b);
// The list when every anchor is pinned; none when one is unpinned_at_instant.
std::optional<std::vector<InputAnchor>> collect_complete_entries(
    const std::vector<InputAnchor>& anchors);
bool model_identity_equals(const ModelIdentity& x, const ModelIdentity& y);
// Pairwise in order.
bool model_identities_equal(const std::vector<ModelIdentity>& a,
                            const std::vector<ModelIdentity>& b);

}  // namespace tavro::store

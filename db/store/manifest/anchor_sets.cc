#include "db/store/manifest/anchor_sets.h"

#include <algorithm>
#include <variant>

namespace tavro::store {

bool same_anchor_set(const std::vector<InputAnchor>& a, const std::vector<InputAnchor>& b) {
  if (a.size() != b.size()) return false;
  auto within = [](const std::vector<InputAnchor>& xs, const std::vector<InputAnchor>& ys) {
    return std::all_of(xs.begin(), xs.end(), [&](const InputAnchor& x) {
      return std::find(ys.begin(), ys.end(), x) != ys.end();
    });
  };
  return within(a, b) && within(b, a);
}

std::optional<std::vector<InputAnchor>> collect_complete_entries(
    const std::vector<InputAnchor>& anchors) {
  for (const auto& a : anchors)
    if (a.kind == AnchorKind::UnpinnedAtInstant) return std::nullopt;
  return anchors;
}

bool model_identity_equals(const ModelIdentity& x, const ModelIdentity& y) {
  if (x.model_id != y.model_id || x.run.value.index() != y.run.value.index()) return false;
  if (const auto* lx = std::get_if<LocalRun>(&x.run.value)) {
    const auto& ly = std::get<LocalRun>(y.run.value);
    return lx->content_digest == ly.content_digest && lx->quantization == ly.quantization;
  }
  if (const auto* rx = std::get_if<RemoteRun>(&x.run.value)) {
    const auto& ry = std::get<RemoteRun>(y.run.value);
    return rx->url == ry.url && rx->model == ry.model && rx->dimensions == ry.dimensions &&
           rx->revision == ry.revision;
  }
  return true;
}

bool model_identities_equal(const std::vector<ModelIdentity>& a,
                            const std::vector<ModelIdentity>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!model_identity_equals(a[i], b[i])) return false;
  return true;
}

}  // namespace tavro::store

#include "db/index/ann/row_filter.h"

namespace tavro::index {

bool RowFilter::admits(std::string_view row_id) const {
  if (admitted && (admitted->empty() || !admitted->contains(row_id))) return false;
  if (mask && !mask->empty())
    if (auto through = mask->dead_through(row_id)) return *through < segment_version;
  return true;
}

bool admitted_contains(const AdmittedSet& admitted, std::string_view row_id) {
  return !admitted || admitted->contains(row_id);
}

}  // namespace tavro::index

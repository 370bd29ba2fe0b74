#pragma once

// What a search may return: the admitted set of the request (absent: every
// row; present and empty: none) and the version's deletion mask (a row is
// dead in every segment whose version is at most its dead-through
// version). One filter is built per segment search.

#include <cstdint>
#include <memory>
#include <string_view>

#include "db/index/admitted_set.h"
#include "db/store/read/deletion_mask.h"

namespace tavro::index {

using DeletionMask = std::shared_ptr<const store::DeletionMaskSet>;

struct RowFilter {
  AdmittedSet admitted;
  // Absent when the segment has no masked rows: the mask is then never
  // consulted for it.
  DeletionMask mask;
  std::int64_t segment_version = 0;

  bool admits(std::string_view row_id) const;
};

bool admitted_contains(const AdmittedSet& admitted, std::string_view row_id);

}  // namespace tavro::index

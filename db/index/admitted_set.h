#pragma once

// The rows a search may return: absent (null) admits every row; present
// and empty admits none; present admits exactly its members (row ids,
// compared byte by byte). Shared read-only between the searches that use
// it.

#include <memory>

#include "db/store/manifest/keyed_hash.h"

namespace tavro::index {

using AdmittedSet = std::shared_ptr<const store::KeyedStringSet>;

}  // namespace tavro::index

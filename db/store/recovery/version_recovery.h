#pragma once

// Recovery of building versions: a version whose writer died before it
// published or aborted stays building under a lease nobody renews. Once
// the lease is free the sweep claims the row, fails it and reaps the
// version's objects and segments; the table row and its current version
// are never touched.
//
// The claim writes a fresh claimer id ("<writer id>/claim-<uuid>"), never
// the store's own writer id: a writer of this very process whose version
// only stalled past its lease would otherwise pass every later guard of the
// row (they compare writer ids) while recovery deletes its objects.

#include <string>
#include <string_view>

#include "db/store/result_store.h"

namespace tavro::store {

// "<writer>/claim-<random v4 uuid>", new on every call.
std::string fresh_claim_id(std::string_view writer);

// Building versions whose lease is free, by table then version; the first
// error ends the sweep. Rows lost to another instance are skipped.
[[nodiscard]] Status recover_building_versions(const ResultStore& store);

}  // namespace tavro::store

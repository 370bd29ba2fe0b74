#pragma once

// The definition hash: what produced a result (its descriptor) and where
// (its environment), fingerprinted as SHA-256 over a byte-stable canonical
// text of both. The canonical text sorts every object's keys by their UTF-8
// bytes, writes compactly, leaves UTF-8 raw (escaping only the quote, the
// backslash and control characters), integers in plain decimal and floats in
// their shortest round-trip form; the same values always hash alike.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/manifest_error.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

template <typename T>
using StoreResult = std::expected<T, ManifestIntegrityError>;

inline constexpr std::string_view kDefinitionDomainTag = "tavro.materialization.definition.v1";

// The canonical text of a JSON value; a message for a value JSON cannot hold
// (a non-finite float).
std::expected<std::string, std::string> canonicalize_json(const nlohmann::ordered_json& value);

StoreResult<std::string> canonical_descriptor_json(const ProducingDescriptor& descriptor);
// SHA-256 of: tag, 0 "descriptor" 0, u64-le length of D, D, 0 "env" 0,
// u64-le length of E, E; as 64 lowercase hex digits.
StoreResult<std::string> compute_definition_hash(const ProducingDescriptor& descriptor,
                                                 const MaterializationEnv& env);

// The sort order a descriptor declares for the table it produced.
std::optional<std::vector<std::string>> order_columns(const ProducingDescriptor& descriptor);

}  // namespace tavro::store

#pragma once

// How a result table came about, read back: which ready tables were derived
// from an input (directly, and transitively with cycle detection), whether
// a table is stale against a current definition and the current state of
// its inputs, and the materialization manifest recorded beside it. The
// records read are the ones the store writes when it finishes a table: the
// definition hash and compact input-anchor list on the row, and
// "materialization.json" beside the Parquet object.
//
// Only reads, each catalog query in its own read-only transaction: a walk
// or a verdict that issues several queries sees each at its own moment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/catalog/repo/result_table_row.h"
#include "db/catalog/tenant_catalog.h"
#include "db/storage/storage.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/result_store.h"

namespace tavro::store {

// `dependent` was derived from `input`, through an anchor of this kind.
struct DependentEdge {
  std::string input;
  std::string dependent;
  AnchorKind kind = AnchorKind::ResultDigest;
  bool operator==(const DependentEdge&) const = default;
};

// Ready tables visible to `tenant` (oldest first) whose anchors name
// exactly `input`; one edge per such anchor, in recorded order.
[[nodiscard]] Result<std::vector<DependentEdge>> direct_dependent_edges(
    const catalog::TenantCatalog& catalog, const std::optional<TenantId>& tenant,
    std::string_view input);

// Every edge below the root that `tenant` can see, depth first; each
// dependent expanded once. Every step reads for the one tenant given, so a
// table another tenant derived from a shared one never joins the walk.
// DependencyCycle naming the table met again while still on the path.
[[nodiscard]] Result<std::vector<DependentEdge>> walk_dependent_edges(
    const catalog::TenantCatalog& catalog, const std::optional<TenantId>& tenant,
    std::string_view root);

struct StaleReason {
  struct DefinitionChanged {
    std::string recorded, current;
    bool operator==(const DefinitionChanged&) const = default;
  };
  struct InputGone {
    std::string source;
    bool operator==(const InputGone&) const = default;
  };
  struct InputChanged {
    std::string source, recorded, current;
    bool operator==(const InputChanged&) const = default;
  };
  std::variant<DefinitionChanged, InputGone, InputChanged> value;
  bool operator==(const StaleReason&) const = default;
};

struct Staleness {
  struct Untracked {
    bool operator==(const Untracked&) const = default;
  };
  struct Fresh {
    bool operator==(const Fresh&) const = default;
  };
  struct Stale {
    std::vector<StaleReason> reasons;
    bool operator==(const Stale&) const = default;
  };
  struct Indeterminate {
    std::vector<std::string> unchecked_inputs;
    std::vector<StaleReason> reasons;
    bool operator==(const Indeterminate&) const = default;
  };
  std::variant<Untracked, Fresh, Stale, Indeterminate> value;
  bool operator==(const Staleness&) const = default;
};

// The digest that identifies an upstream table's current content (the
// anchor text a result_digest anchor records for it).
using CurrentDigest = std::function<Result<std::string>(const catalog::ResultTableRow&)>;

// The digest a result_digest anchor records for a table in this state: the
// identity its current version manifest records, or the digest of the data
// of a table without versions.
std::string current_anchor_text(const CurrentTable& table);
// Each upstream's current state read through the store.
CurrentDigest store_current_digest(const ResultStore& store);

// The verdict for `row` against the caller's current definition hash. Only
// result_digest inputs are checked (each upstream looked up as the caller
// sees it and digested by `current_digest`); every other input is listed as
// unchecked and makes the verdict Indeterminate.
[[nodiscard]] Result<Staleness> staleness_of(const catalog::TenantCatalog& catalog,
                                             const catalog::ResultTableRow& row,
                                             std::string_view current_definition,
                                             const CurrentDigest& current_digest);

// The materialization manifest beside the row's Parquet object; none when
// it is absent.
[[nodiscard]] Result<std::optional<MaterializationManifest>> read_recorded_materialization(
    storage::StorageRegistry& registry, const catalog::ResultTableRow& row);
// MissingManifest when absent.
[[nodiscard]] Result<MaterializationManifest> recorded_materialization(
    storage::StorageRegistry& registry, const catalog::ResultTableRow& row);
// NotRecomputable when absent.
[[nodiscard]] Result<MaterializationManifest> recomputable_materialization(
    storage::StorageRegistry& registry, const catalog::ResultTableRow& row);
// The descriptor of the row's materialization manifest (NotRecomputable
// when absent).
[[nodiscard]] Result<ProducingDescriptor> materialized_descriptor_of(
    storage::StorageRegistry& registry, const catalog::ResultTableRow& row);
// The descriptor the current version manifest records, without reading
// anything; for a table without versions, materialized_descriptor_of its
// row.
[[nodiscard]] Result<ProducingDescriptor> recorded_descriptor_of(storage::StorageRegistry& registry,
                                                                 const CurrentTable& table);

}  // namespace tavro::store

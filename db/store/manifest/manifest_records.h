#pragma once

// The small records inside version and materialization manifests: the change
// a version records, its segment, fragment and deletion-mask references, the
// digests of a materialization's leaves, the materialization environment with
// its model identities, and the two enumerations of a vector-index segment's
// manifest that the store reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/version.h"
#include "db/config/config.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/json_read.h"
#include "db/store/manifest/json_write.h"

namespace tavro::store {

using config::ComputePrecision;
using config::RemoteProtocol;

enum class AnchorKind : std::uint8_t {
  ResultDigest,
  MutableVersion,
  SourceVersion,
  UnpinnedAtInstant
};
std::string_view as_str(AnchorKind v);

// The state of one input of a derived result when it was produced.
struct InputAnchor {
  std::string source;
  std::string anchor;
  AnchorKind kind = AnchorKind::ResultDigest;
  bool operator==(const InputAnchor&) const = default;

  // The compact text of the catalog's input_anchors_json columns.
  static std::string list_to_json(const std::vector<InputAnchor>& anchors);

  // A result-table input pinned by its content digest.
  static InputAnchor result_digest(std::string_view source, std::string_view digest) {
    return {std::string(source), std::string(digest), AnchorKind::ResultDigest};
  }
  // An input read as it was at an instant (RFC 3339 text), pinned to nothing.
  static InputAnchor unpinned_at_instant(std::string_view source, std::string instant) {
    return {std::string(source), std::move(instant), AnchorKind::UnpinnedAtInstant};
  }
};

struct VersionDelta {
  ProducingDescriptor descriptor;
  std::vector<InputAnchor> input_anchors;
  bool operator==(const VersionDelta&) const = default;
};

struct SegmentRef {
  std::int64_t segment_id = 0;
  std::int64_t version = 0;
  bool operator==(const SegmentRef&) const = default;
};

struct FragmentRef {
  std::string url;
  std::int64_t version = 0;
  std::uint64_t rows = 0;
  std::string digest;
  bool operator==(const FragmentRef&) const = default;
};

struct DeletesRef {
  std::string url;
  std::uint64_t entries = 0;
  std::string digest;
  bool operator==(const DeletesRef&) const = default;
};

struct LeafKey {
  struct RowGroup {
    std::uint32_t index;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const RowGroup&) const = default;
  };
  struct File {
    std::string name;
    bool operator==(const File&) const = default;
  };
  std::variant<RowGroup, File> value;
  bool operator==(const LeafKey&) const = default;
};

struct LeafDigest {
  LeafKey key;
  std::string digest;
  bool operator==(const LeafDigest&) const = default;
};

enum class BinaryThresholdKind : std::uint8_t { Mean, Median };

struct ComputeDevice {
  enum class Kind : std::uint8_t { Cpu, Cuda, Metal };
  Kind kind = Kind::Cpu;
  std::uint32_t ordinal = 0;  // Cuda and Metal only
  bool operator==(const ComputeDevice&) const = default;
};

// The one word naming the local tensor backend in a LocalRun.
inline constexpr std::string_view kLocalBackendName = "torch";

struct LocalRun {
  ComputePrecision compute_precision = ComputePrecision::F32;
  std::string content_digest;
  std::optional<QuantizationKind> quantization;
  bool operator==(const LocalRun&) const = default;
};

struct RemoteRun {
  RemoteProtocol protocol = RemoteProtocol::OpenaiEmbeddings;
  std::string url;
  std::string model;
  std::uint64_t dimensions = 0;
  std::string revision;
  bool operator==(const RemoteRun&) const = default;
};

struct ModelRun {
  struct ExternalImport {
    bool operator==(const ExternalImport&) const = default;
  };
  std::variant<LocalRun, RemoteRun, ExternalImport> value;
  bool operator==(const ModelRun&) const = default;
};

struct ModelIdentity {
  std::string model_id;
  ModelRun run;
  bool operator==(const ModelIdentity&) const = default;
};

// The engine version text recorded in manifests: this build's version.
inline constexpr std::string_view kEngineVersion = kVersion;

struct MaterializationEnv {
  std::string engine_version;
  ComputeDevice device;
  std::vector<ModelIdentity> models;
  std::optional<std::string> kernel_admission_profile;
  bool operator==(const MaterializationEnv&) const = default;
};

// --- readers (each the first refusal met, as the reading error) -----------

json::Read<InputAnchor> read_input_anchor(const json::Value& value);
json::Read<std::vector<InputAnchor>> read_input_anchors(const json::Value& value);
json::Read<VersionDelta> read_version_delta(const json::Value& value);
json::Read<std::vector<SegmentRef>> read_segment_refs(const json::Value& value);
json::Read<std::vector<FragmentRef>> read_fragment_refs(const json::Value& value);
// null gives no deletion mask.
json::Read<std::optional<DeletesRef>> read_optional_deletes_ref(const json::Value& value);
json::Read<std::vector<LeafDigest>> read_leaf_digests(const json::Value& value);
json::Read<MaterializationEnv> read_materialization_env(const json::Value& value);
json::Read<std::vector<ModelIdentity>> read_model_identities(const json::Value& value);
// The segment manifest's `scalar_kind` and `binary_threshold_kind` values.
json::Read<StoragePrecision> read_scalar_kind(const json::Value& value);
json::Read<std::optional<BinaryThresholdKind>> read_binary_threshold_kind(const json::Value& value);

// --- writers (the value of a member, at the writer's position) -------------

void write_json(JsonWriter& w, const InputAnchor& v);
void write_json(JsonWriter& w, const VersionDelta& v);
void write_json(JsonWriter& w, const SegmentRef& v);
void write_json(JsonWriter& w, const FragmentRef& v);
void write_json(JsonWriter& w, const DeletesRef& v);
// A list of records under `key`.
template <typename T>
void write_list_member(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  w.begin_array();
  for (const T& item : list) {
    w.element();
    write_json(w, item);
  }
  w.end_array();
}

}  // namespace tavro::store

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel_catalog_error.h"
#include "base/error_cause.h"
#include "base/mutable_table_error.h"
#include "base/tenant_id.h"
#include "base/variant_error.h"

namespace tavro {

// The catalog backend's own error kinds, carried by TavroError::BackendDriver.
struct BackendErrorKinds {
  struct Execution {
    std::string text;
  };
  struct Constraint {
    std::string table;
    std::string detail;
  };
  struct Unavailable {
    std::string text;
  };
  struct Retry {
    std::string text;
  };
  struct Migration {
    std::string text;
  };
  struct TypeConversion {
    std::string column;
    std::string detail;
  };
  struct TenantMismatch {
    std::string table;
    std::optional<TenantId> expected;
    std::optional<TenantId> got;
  };
  struct Busy {
    std::string text;
  };
  struct DomainViolation {
    std::string table;
    std::optional<std::string> column;
    std::string detail;
  };
  struct Driver {
    std::shared_ptr<const DriverError> error;
  };

  using Payload = std::variant<Execution, Constraint, Unavailable, Retry, Migration, TypeConversion,
                               TenantMismatch, Busy, DomainViolation, Driver>;
};

class BackendError : public BackendErrorKinds, public VariantError<BackendErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const;
  std::string debug() const;
  // The driver error of Driver; nullptr for the other kinds.
  const ErrorCause* source() const;
};

enum class ReadyIndexKind : std::uint8_t { Embedding, Lexical };

// What a NotFound error names.
struct NotFoundTarget {
  struct Source {
    std::string source_id;
  };
  struct Model {
    std::string model_id;
  };
  struct Job {
    std::string job_id;
  };
  struct ResultTable {
    std::string table;
  };
  struct ReadyIndex {
    std::string source_id;
    ReadyIndexKind index;
  };
  using Payload = std::variant<Source, Model, Job, ResultTable, ReadyIndex>;

  Payload payload;
  std::string display() const;
  std::string debug() const;
};

enum class RefreshBlocker : std::uint8_t {
  MissingContentHash,
  CurrentVersionUnavailable,
  NotReady,
  NotEmbeddingTable,
};
std::string_view to_string(RefreshBlocker b);

enum class KeyScan : std::uint8_t { Source, Parent };
std::string_view to_string(KeyScan s);

// The kinds of TavroError, each with the fields its message shows.
struct TavroErrorKinds {
  struct Config {
    std::string text;
  };
  struct Catalog {
    std::string text;
    // The text says a name is already taken: a conflict of the caller's
    // making (answered as such), not a fault of the catalog.
    bool name_taken = false;
    // The text says a name the caller gave names nothing: answered as not
    // found, not as a fault of the catalog.
    bool names_nothing = false;
  };
  struct Source {
    std::string source_id;
    std::string message;
  };
  struct NotFound {
    NotFoundTarget target;
  };
  struct Model {
    std::string model_id;
    std::string message;
  };
  struct ModelReferenced {
    std::string model_id;
    std::vector<std::string> referenced_by;
  };
  struct Inference {
    std::string text;
  };
  struct FineTune {
    std::string text;
  };
  struct Eval {
    std::string text;
  };
  struct Gpu {
    std::string text;
  };
  struct Backend {
    std::string text;
  };
  struct Io {
    std::shared_ptr<const IoError> error;
  };
  struct BackendDriver {
    BackendError error;
  };
  struct Tenant {
    std::string text;
  };
  struct Toml {
    std::shared_ptr<const TomlError> error;
  };
  struct Json {
    std::shared_ptr<const JsonError> error;
  };
  struct QueryEngine {
    std::shared_ptr<const EngineError> error;
  };
  struct ChannelCatalog {
    ChannelCatalogError error;
  };
  struct MutableTable {
    MutableTableError error;
  };
  // MutableTable and Trigger carry the error types of their components and
  // join the payload list with those components.
  struct ChannelAssembly {
    std::string text;
  };
  struct Lexical {
    std::string text;
  };
  // The object storage layer's StorageError (db/storage), held through its
  // ErrorCause base so that this folder does not depend on that one.
  struct Storage {
    std::shared_ptr<const ErrorCause> error;
  };
  struct Schema {
    std::string table;
    std::string column;
    std::string expected;
    std::string actual;
  };
  struct IncompatibleFormat {
    std::string artifact;
    std::string found;
    std::string supported;
  };
  struct DependencyCycle {
    std::string table;
  };
  struct NotRecomputable {
    std::string table;
  };
  struct MissingManifest {
    std::string table;
  };
  struct NoQueryEncoder {
    std::string table;
    std::string producer;
  };
  struct RowGone {
    std::string table;
  };
  struct TenantMismatch {
    std::string table;
  };
  struct LeaseLost {
    std::string table;
  };
  struct CasFailed {
    std::string table;
    std::string status;
  };
  struct ParentMoved {
    std::string table;
    std::optional<std::int64_t> expected;
    std::optional<std::int64_t> found;
  };
  struct JobAttemptSuperseded {
    std::string job_id;
  };
  struct JobCancelled {
    std::string job_id;
  };
  struct SourceBusy {
    std::string source_id;
    std::string table;
  };
  struct InvalidKey {
    std::string column;
    std::uint64_t null_count;
  };
  struct VersionUnavailable {
    std::string table;
    std::int64_t version;
  };
  struct NotRefreshable {
    std::string table;
    RefreshBlocker reason;
  };
  struct DefinitionDrift {
    std::string table;
    std::string recorded;
    std::string current;
  };
  struct NonUniqueKey {
    std::string table;
    KeyScan scan;
    std::vector<std::pair<std::string, std::uint64_t>> keys;
    std::uint64_t total;
  };
  struct AmbiguousAsofMatch {
    std::string instant;
  };
  struct Unavailable {
    std::string resource;
    std::string reason;
  };
  struct EmptyTrainingSet {
    std::string source_query;
  };
  struct ResourcesExhausted {
    std::uint64_t limit_bytes;
    std::string detail;
  };
  struct Other {
    std::string text;
  };

  using Payload =
      std::variant<Config, Catalog, Source, NotFound, Model, ModelReferenced, Inference, FineTune,
                   Eval, Gpu, Backend, Io, BackendDriver, Tenant, Toml, Json, QueryEngine,
                   ChannelCatalog, ChannelAssembly, Lexical, Storage, Schema, IncompatibleFormat,
                   DependencyCycle, NotRecomputable, MissingManifest, NoQueryEncoder, RowGone,
                   TenantMismatch, LeaseLost, CasFailed, ParentMoved, JobAttemptSuperseded,
                   JobCancelled, SourceBusy, InvalidKey, VersionUnavailable, NotRefreshable,
                   DefinitionDrift, NonUniqueKey, AmbiguousAsofMatch, Unavailable, EmptyTrainingSet,
                   ResourcesExhausted, Other, MutableTable>;
};

// The common error of the database and AI layers. The kind's ordinal is part of
// the wire contract (status mapping and typed error detail key on it).
class TavroError : public TavroErrorKinds, public VariantError<TavroErrorKinds::Payload> {
 public:
  enum class Kind : std::uint8_t {
    Config = 0,
    Catalog,
    Source,
    NotFound,
    Model,
    ModelReferenced,
    Inference,
    FineTune,
    Eval,
    Gpu,
    Backend,
    Io,
    BackendDriver,
    Tenant,
    Toml,
    Json,
    QueryEngine,
    ChannelCatalog,
    ChannelAssembly,
    Lexical,
    MutableTable,
    Trigger,
    Storage,
    Schema,
    IncompatibleFormat,
    DependencyCycle,
    NotRecomputable,
    MissingManifest,
    NoQueryEncoder,
    RowGone,
    TenantMismatch,
    LeaseLost,
    CasFailed,
    ParentMoved,
    JobAttemptSuperseded,
    JobCancelled,
    SourceBusy,
    InvalidKey,
    VersionUnavailable,
    NotRefreshable,
    DefinitionDrift,
    NonUniqueKey,
    AmbiguousAsofMatch,
    Unavailable,
    EmptyTrainingSet,
    ResourcesExhausted,
    Other,
  };

  using VariantError::VariantError;

  Kind kind() const;

  // The text that reaches clients.
  std::string display() const;
  // The variant name with its fields.
  std::string debug() const;
  // The underlying cause, for the kinds that carry one; nullptr otherwise.
  const ErrorCause* source() const;

  // The TavroError an engine error stands for: one we carried through the
  // engine comes back unchanged; an out-of-memory error becomes
  // ResourcesExhausted; anything else is QueryEngine.
  static TavroError from_engine_error(std::shared_ptr<const EngineError> error);

  // An object-store not-found error raised inside the engine (by the engine's
  // object-store file system) carries these extra-info keys: the kind
  // "not_found" and the object path. from_engine_error turns it into the
  // Storage kind through the builder the object storage layer installs.
  static constexpr std::string_view kObjectStoreErrorKey = "object_store_error";
  static constexpr std::string_view kObjectStorePathKey = "object_store_path";
  using StorageNotFoundBuilder = TavroError (*)(std::string path, std::string detail);
  static void set_storage_not_found_builder(StorageNotFoundBuilder builder);

  // Shorthands for the common one-text kinds.
  static TavroError config(std::string text) { return Config{std::move(text)}; }
  static TavroError catalog(std::string text) { return Catalog{std::move(text)}; }
  static TavroError name_taken(std::string text) { return Catalog{std::move(text), true}; }
  static TavroError names_nothing(std::string text) {
    return Catalog{std::move(text), false, true};
  }
  static TavroError tenant(std::string text) { return Tenant{std::move(text)}; }
  static TavroError other(std::string text) { return Other{std::move(text)}; }
  static TavroError io(int err, std::string context = {}) {
    return Io{IoError::from_errno(err, std::move(context))};
  }
  static TavroError backend(BackendError e) { return BackendDriver{std::move(e)}; }
};

// The name under which the query engine's errors are shown.
inline constexpr std::string_view kQueryEngineName = "DuckDB";

// The byte count a resources-exhausted message names after "pool_size: ".
std::uint64_t parse_pool_limit(std::string_view message);

template <typename T>
using Result = std::expected<T, TavroError>;
using Status = Result<void>;

inline std::unexpected<TavroError> fail(TavroError e) {
  return std::unexpected(std::move(e));
}

// TenantId from text, as a Tenant error on failure.
[[nodiscard]] Result<TenantId> parse_tenant_id(std::string_view text);

}  // namespace tavro

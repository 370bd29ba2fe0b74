#include "base/tavro_error.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/engine_bridge.h"
#include "base/overloaded.h"

namespace tavro {
namespace {

std::string opt_version(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string opt_tenant(const std::optional<TenantId>& t) {
  return t ? fmt::format("Some({})", t->debug()) : std::string("None");
}

std::string render_keys(const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", quote_literal(keys[i].first), keys[i].second);
  }
  return out + "]";
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_literal(items[i]);
  }
  return out + "]";
}

std::string_view ready_index_noun(ReadyIndexKind k) {
  return k == ReadyIndexKind::Embedding ? "embedding table" : "lexical index";
}
std::string_view ready_index_builder(ReadyIndexKind k) {
  return k == ReadyIndexKind::Embedding ? "generate_embeddings" : "build_lexical_index";
}

}  // namespace

// ---------------------------------------------------------------------------
// BackendError

std::string BackendError::display() const {
  return std::visit(
      overloaded{
          [](const Execution& e) { return fmt::format("backend execution failure: {}", e.text); },
          [](const Constraint& e) {
            return fmt::format("constraint violation on {}: {}", e.table, e.detail);
          },
          [](const Unavailable& e) { return fmt::format("backend unavailable: {}", e.text); },
          [](const Retry& e) { return fmt::format("transaction retry required: {}", e.text); },
          [](const Migration& e) { return fmt::format("migration failure: {}", e.text); },
          [](const TypeConversion& e) {
            return fmt::format("type conversion failure on column {}: {}", e.column, e.detail);
          },
          [](const TenantMismatch& e) {
            return fmt::format("tenant mismatch writing {}: session={}, row={}", e.table,
                               opt_tenant(e.expected), opt_tenant(e.got));
          },
          [](const Busy& e) { return fmt::format("busy: {}", e.text); },
          [](const DomainViolation& e) {
            std::string column =
                e.column ? fmt::format("Some({})", quote_literal(*e.column)) : "None";
            return fmt::format("stamp domain violation on {} (column {}): {}", e.table, column,
                               e.detail);
          },
          [](const Driver& e) {
            return fmt::format("{} backend error: {}", e.error->library(), e.error->display());
          },
      },
      payload());
}

std::string BackendError::debug() const {
  return std::visit(
      overloaded{
          [](const Execution& e) { return fmt::format("Execution({})", quote_literal(e.text)); },
          [](const Constraint& e) {
            return fmt::format("Constraint {{ table: {}, detail: {} }}", quote_literal(e.table),
                               quote_literal(e.detail));
          },
          [](const Unavailable& e) {
            return fmt::format("Unavailable({})", quote_literal(e.text));
          },
          [](const Retry& e) { return fmt::format("Retry({})", quote_literal(e.text)); },
          [](const Migration& e) { return fmt::format("Migration({})", quote_literal(e.text)); },
          [](const TypeConversion& e) {
            return fmt::format("TypeConversion {{ column: {}, detail: {} }}",
                               quote_literal(e.column), quote_literal(e.detail));
          },
          [](const TenantMismatch& e) {
            return fmt::format("TenantMismatch {{ table: {}, expected: {}, got: {} }}",
                               quote_literal(e.table), opt_tenant(e.expected), opt_tenant(e.got));
          },
          [](const Busy& e) { return fmt::format("Busy({})", quote_literal(e.text)); },
          [](const DomainViolation& e) {
            std::string column =
                e.column ? fmt::format("Some({})", quote_literal(*e.column)) : "None";
            return fmt::format("DomainViolation {{ table: {}, column: {}, detail: {} }}",
                               quote_literal(e.table), column, quote_literal(e.detail));
          },
          [](const Driver& e) { return fmt::format("Driver({})", e.error->debug()); },
      },
      payload());
}

const ErrorCause* BackendError::source() const {
  if (auto* d = as<Driver>()) return d->error.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// NotFoundTarget, RefreshBlocker, KeyScan

std::string NotFoundTarget::display() const {
  return std::visit(
      overloaded{
          [](const Source& t) { return fmt::format("source `{}` not found", t.source_id); },
          [](const Model& t) { return fmt::format("model `{}` not found", t.model_id); },
          [](const Job& t) { return fmt::format("job `{}` not found", t.job_id); },
          [](const ResultTable& t) { return fmt::format("result table `{}` not found", t.table); },
          [](const ReadyIndex& t) {
            return fmt::format("source `{}` has no ready {}; `{}` builds one", t.source_id,
                               ready_index_noun(t.index), ready_index_builder(t.index));
          },
      },
      payload);
}

std::string NotFoundTarget::debug() const {
  return std::visit(
      overloaded{
          [](const Source& t) {
            return fmt::format("Source {{ source_id: {} }}", quote_literal(t.source_id));
          },
          [](const Model& t) {
            return fmt::format("Model {{ model_id: {} }}", quote_literal(t.model_id));
          },
          [](const Job& t) { return fmt::format("Job {{ job_id: {} }}", quote_literal(t.job_id)); },
          [](const ResultTable& t) {
            return fmt::format("ResultTable {{ table: {} }}", quote_literal(t.table));
          },
          [](const ReadyIndex& t) {
            return fmt::format("ReadyIndex {{ source_id: {}, index: {} }}",
                               quote_literal(t.source_id),
                               t.index == ReadyIndexKind::Embedding ? "Embedding" : "Lexical");
          },
      },
      payload);
}

std::string_view to_string(RefreshBlocker b) {
  switch (b) {
    case RefreshBlocker::MissingContentHash: return "missing_content_hash";
    case RefreshBlocker::CurrentVersionUnavailable: return "current_version_unavailable";
    case RefreshBlocker::NotReady: return "not_ready";
    case RefreshBlocker::NotEmbeddingTable: return "not_embedding_table";
  }
  return "";
}

namespace {
std::string_view refresh_blocker_name(RefreshBlocker b) {
  switch (b) {
    case RefreshBlocker::MissingContentHash: return "MissingContentHash";
    case RefreshBlocker::CurrentVersionUnavailable: return "CurrentVersionUnavailable";
    case RefreshBlocker::NotReady: return "NotReady";
    case RefreshBlocker::NotEmbeddingTable: return "NotEmbeddingTable";
  }
  return "";
}
}  // namespace

std::string_view to_string(KeyScan s) {
  return s == KeyScan::Source ? "source" : "parent";
}

// ---------------------------------------------------------------------------
// TavroError

TavroError::Kind TavroError::kind() const {
  return std::visit(overloaded{
                        [](const Config&) { return Kind::Config; },
                        [](const Catalog&) { return Kind::Catalog; },
                        [](const Source&) { return Kind::Source; },
                        [](const NotFound&) { return Kind::NotFound; },
                        [](const Model&) { return Kind::Model; },
                        [](const ModelReferenced&) { return Kind::ModelReferenced; },
                        [](const Inference&) { return Kind::Inference; },
                        [](const FineTune&) { return Kind::FineTune; },
                        [](const Eval&) { return Kind::Eval; },
                        [](const Gpu&) { return Kind::Gpu; },
                        [](const Backend&) { return Kind::Backend; },
                        [](const Io&) { return Kind::Io; },
                        [](const BackendDriver&) { return Kind::BackendDriver; },
                        [](const Tenant&) { return Kind::Tenant; },
                        [](const Toml&) { return Kind::Toml; },
                        [](const Json&) { return Kind::Json; },
                        [](const QueryEngine&) { return Kind::QueryEngine; },
                        [](const ChannelCatalog&) { return Kind::ChannelCatalog; },
                        [](const MutableTable&) { return Kind::MutableTable; },
                        [](const Storage&) { return Kind::Storage; },
                        [](const ChannelAssembly&) { return Kind::ChannelAssembly; },
                        [](const Lexical&) { return Kind::Lexical; },
                        [](const Schema&) { return Kind::Schema; },
                        [](const IncompatibleFormat&) { return Kind::IncompatibleFormat; },
                        [](const DependencyCycle&) { return Kind::DependencyCycle; },
                        [](const NotRecomputable&) { return Kind::NotRecomputable; },
                        [](const MissingManifest&) { return Kind::MissingManifest; },
                        [](const NoQueryEncoder&) { return Kind::NoQueryEncoder; },
                        [](const RowGone&) { return Kind::RowGone; },
                        [](const TenantMismatch&) { return Kind::TenantMismatch; },
                        [](const LeaseLost&) { return Kind::LeaseLost; },
                        [](const CasFailed&) { return Kind::CasFailed; },
                        [](const ParentMoved&) { return Kind::ParentMoved; },
                        [](const JobAttemptSuperseded&) { return Kind::JobAttemptSuperseded; },
                        [](const JobCancelled&) { return Kind::JobCancelled; },
                        [](const SourceBusy&) { return Kind::SourceBusy; },
                        [](const InvalidKey&) { return Kind::InvalidKey; },
                        [](const VersionUnavailable&) { return Kind::VersionUnavailable; },
                        [](const NotRefreshable&) { return Kind::NotRefreshable; },
                        [](const DefinitionDrift&) { return Kind::DefinitionDrift; },
                        [](const NonUniqueKey&) { return Kind::NonUniqueKey; },
                        [](const AmbiguousAsofMatch&) { return Kind::AmbiguousAsofMatch; },
                        [](const Unavailable&) { return Kind::Unavailable; },
                        [](const EmptyTrainingSet&) { return Kind::EmptyTrainingSet; },
                        [](const ResourcesExhausted&) { return Kind::ResourcesExhausted; },
                        [](const Other&) { return Kind::Other; },
                    },
                    payload());
}

std::string TavroError::display() const {
  using fmt::format;
  return std::visit(
      overloaded{
          [](const Config& e) { return format("Configuration error: {}", e.text); },
          [](const Catalog& e) { return format("Catalog error: {}", e.text); },
          [](const Source& e) { return format("Source error: {}: {}", e.source_id, e.message); },
          [](const NotFound& e) { return e.target.display(); },
          [](const Model& e) { return format("Model error: {}: {}", e.model_id, e.message); },
          [](const ModelReferenced& e) {
            return format("Model referenced: {}: still referenced by {}", e.model_id,
                          join(e.referenced_by, ", "));
          },
          [](const Inference& e) { return format("Inference error: {}", e.text); },
          [](const FineTune& e) { return format("Fine-tune error: {}", e.text); },
          [](const Eval& e) { return format("Eval error: {}", e.text); },
          [](const Gpu& e) { return format("GPU error: {}", e.text); },
          [](const Backend& e) { return format("Backend error: {}", e.text); },
          [](const Io& e) { return format("IO error: {}", e.error->display()); },
          [](const BackendDriver& e) { return format("Backend error: {}", e.error.display()); },
          [](const Tenant& e) { return format("Tenant error: {}", e.text); },
          [](const Toml& e) { return format("TOML parse error: {}", e.error->display()); },
          [](const Json& e) { return format("JSON error: {}", e.error->display()); },
          [](const QueryEngine& e) {
            if (is_own_engine_error(*e.error)) return e.error->display();
            return format("{} error: {}", kQueryEngineName, e.error->display());
          },
          [](const ChannelCatalog& e) {
            return format("Channel catalog error: {}", e.error.display());
          },
          [](const MutableTable& e) {
            return format("Mutable table error: {}", e.error.display());
          },
          [](const Storage& e) { return format("Storage error: {}", e.error->display()); },
          [](const ChannelAssembly& e) { return format("Channel assembly error: {}", e.text); },
          [](const Lexical& e) { return format("Lexical retrieval error: {}", e.text); },
          [](const Schema& e) {
            return format("Schema error: table {} column {}: expected {}, got {}",
                          quote_literal(e.table), quote_literal(e.column), e.expected, e.actual);
          },
          [](const IncompatibleFormat& e) {
            return format("incompatible {} format: found {}, this build supports {}", e.artifact,
                          e.found, e.supported);
          },
          [](const DependencyCycle& e) {
            return format("dependency cycle in derives-from lineage at table `{}`", e.table);
          },
          [](const NotRecomputable& e) {
            return format("table `{}` has no engine-recomputable producer and cannot be recomputed",
                          e.table);
          },
          [](const MissingManifest& e) {
            return format("result table `{}` has no recorded materialization manifest", e.table);
          },
          [](const NoQueryEncoder& e) {
            return format("table `{}` has no query encoder: its vectors come from `{}`", e.table,
                          e.producer);
          },
          [](const RowGone& e) {
            return format("result table `{}` is gone: no catalog row to transition", e.table);
          },
          [](const TenantMismatch& e) {
            return format("result table `{}` belongs to another tenant; the transition was refused",
                          e.table);
          },
          [](const LeaseLost& e) {
            return format("result table `{}`: lease lost to another writer", e.table);
          },
          [](const CasFailed& e) {
            return format("result table `{}` is already `{}`; the transition was superseded",
                          e.table, e.status);
          },
          [](const ParentMoved& e) {
            return format(
                "result table `{}`: parent moved (expected {}, found {}); a concurrent refresh or "
                "compaction published first",
                e.table, opt_version(e.expected), opt_version(e.found));
          },
          [](const JobAttemptSuperseded& e) {
            return format("job `{}`: this attempt has been superseded; no result table was created",
                          e.job_id);
          },
          [](const JobCancelled& e) {
            return format("job `{}`: cancelled at the executor's request checkpoint", e.job_id);
          },
          [](const SourceBusy& e) {
            return format(
                "source `{}` is busy: result table `{}` is being built under a live lease",
                e.source_id, e.table);
          },
          [](const InvalidKey& e) {
            return format("key column `{}` has {} null value(s); every row needs a key", e.column,
                          e.null_count);
          },
          [](const VersionUnavailable& e) {
            return format(
                "result table `{}` version {} is unavailable (its manifest cannot be resolved)",
                e.table, e.version);
          },
          [](const NotRefreshable& e) {
            return format("result table `{}` is not refreshable: {}", e.table, to_string(e.reason));
          },
          [](const DefinitionDrift& e) {
            return format("result table `{}`: definition drift (recorded {}, current {})", e.table,
                          e.recorded, e.current);
          },
          [](const NonUniqueKey& e) {
            return format("result table `{}`: {} non-unique key(s) in the {} scan (first {}: {})",
                          e.table, e.total, to_string(e.scan), e.keys.size(), render_keys(e.keys));
          },
          [](const AmbiguousAsofMatch& e) {
            return format(
                "as-of join: more than one fact at matched instant {} in one group; name a "
                "tie_break_column to choose among them",
                e.instant);
          },
          [](const Unavailable& e) { return format("unavailable: {}: {}", e.resource, e.reason); },
          [](const EmptyTrainingSet& e) {
            return format("training set over `{}` is empty: the projection yielded zero rows",
                          e.source_query);
          },
          [](const ResourcesExhausted& e) {
            return format("resources exhausted: pool limit is {} byte(s): {}", e.limit_bytes,
                          e.detail);
          },
          [](const Other& e) { return e.text; },
      },
      payload());
}

std::string TavroError::debug() const {
  using fmt::format;
  auto q = [](const std::string& s) { return quote_literal(s); };
  return std::visit(
      overloaded{
          [&](const Config& e) { return format("Config({})", q(e.text)); },
          [&](const Catalog& e) { return format("Catalog({})", q(e.text)); },
          [&](const Source& e) {
            return format("Source {{ source_id: {}, message: {} }}", q(e.source_id), q(e.message));
          },
          [&](const NotFound& e) { return format("NotFound({})", e.target.debug()); },
          [&](const Model& e) {
            return format("Model {{ model_id: {}, message: {} }}", q(e.model_id), q(e.message));
          },
          [&](const ModelReferenced& e) {
            return format("ModelReferenced {{ model_id: {}, referenced_by: {} }}", q(e.model_id),
                          debug_list(e.referenced_by));
          },
          [&](const Inference& e) { return format("Inference({})", q(e.text)); },
          [&](const FineTune& e) { return format("FineTune({})", q(e.text)); },
          [&](const Eval& e) { return format("Eval({})", q(e.text)); },
          [&](const Gpu& e) { return format("Gpu({})", q(e.text)); },
          [&](const Backend& e) { return format("Backend({})", q(e.text)); },
          [&](const Io& e) { return format("Io({})", e.error->debug()); },
          [&](const BackendDriver& e) { return format("BackendDriver({})", e.error.debug()); },
          [&](const Tenant& e) { return format("Tenant({})", q(e.text)); },
          [&](const Toml& e) { return format("Toml({})", e.error->debug()); },
          [&](const Json& e) { return format("Json({})", e.error->debug()); },
          [&](const QueryEngine& e) { return format("QueryEngine({})", e.error->debug()); },
          [&](const ChannelCatalog& e) { return format("ChannelCatalog({})", e.error.debug()); },
          [&](const MutableTable& e) { return format("MutableTable({})", e.error.debug()); },
          [&](const Storage& e) { return format("Storage({})", e.error->debug()); },
          [&](const ChannelAssembly& e) { return format("ChannelAssembly({})", q(e.text)); },
          [&](const Lexical& e) { return format("Lexical({})", q(e.text)); },
          [&](const Schema& e) {
            return format("Schema {{ table: {}, column: {}, expected: {}, actual: {} }}",
                          q(e.table), q(e.column), q(e.expected), q(e.actual));
          },
          [&](const IncompatibleFormat& e) {
            return format("IncompatibleFormat {{ artifact: {}, found: {}, supported: {} }}",
                          q(e.artifact), q(e.found), q(e.supported));
          },
          [&](const DependencyCycle& e) {
            return format("DependencyCycle {{ table: {} }}", q(e.table));
          },
          [&](const NotRecomputable& e) {
            return format("NotRecomputable {{ table: {} }}", q(e.table));
          },
          [&](const MissingManifest& e) {
            return format("MissingManifest {{ table: {} }}", q(e.table));
          },
          [&](const NoQueryEncoder& e) {
            return format("NoQueryEncoder {{ table: {}, producer: {} }}", q(e.table),
                          q(e.producer));
          },
          [&](const RowGone& e) { return format("RowGone {{ table: {} }}", q(e.table)); },
          [&](const TenantMismatch& e) {
            return format("TenantMismatch {{ table: {} }}", q(e.table));
          },
          [&](const LeaseLost& e) { return format("LeaseLost {{ table: {} }}", q(e.table)); },
          [&](const CasFailed& e) {
            return format("CasFailed {{ table: {}, status: {} }}", q(e.table), q(e.status));
          },
          [&](const ParentMoved& e) {
            return format("ParentMoved {{ table: {}, expected: {}, found: {} }}", q(e.table),
                          opt_version(e.expected), opt_version(e.found));
          },
          [&](const JobAttemptSuperseded& e) {
            return format("JobAttemptSuperseded {{ job_id: {} }}", q(e.job_id));
          },
          [&](const JobCancelled& e) {
            return format("JobCancelled {{ job_id: {} }}", q(e.job_id));
          },
          [&](const SourceBusy& e) {
            return format("SourceBusy {{ source_id: {}, table: {} }}", q(e.source_id), q(e.table));
          },
          [&](const InvalidKey& e) {
            return format("InvalidKey {{ column: {}, null_count: {} }}", q(e.column), e.null_count);
          },
          [&](const VersionUnavailable& e) {
            return format("VersionUnavailable {{ table: {}, version: {} }}", q(e.table), e.version);
          },
          [&](const NotRefreshable& e) {
            return format("NotRefreshable {{ table: {}, reason: {} }}", q(e.table),
                          refresh_blocker_name(e.reason));
          },
          [&](const DefinitionDrift& e) {
            return format("DefinitionDrift {{ table: {}, recorded: {}, current: {} }}", q(e.table),
                          q(e.recorded), q(e.current));
          },
          [&](const NonUniqueKey& e) {
            return format("NonUniqueKey {{ table: {}, scan: {}, keys: {}, total: {} }}", q(e.table),
                          e.scan == KeyScan::Source ? "Source" : "Parent", render_keys(e.keys),
                          e.total);
          },
          [&](const AmbiguousAsofMatch& e) {
            return format("AmbiguousAsofMatch {{ instant: {} }}", q(e.instant));
          },
          [&](const Unavailable& e) {
            return format("Unavailable {{ resource: {}, reason: {} }}", q(e.resource), q(e.reason));
          },
          [&](const EmptyTrainingSet& e) {
            return format("EmptyTrainingSet {{ source_query: {} }}", q(e.source_query));
          },
          [&](const ResourcesExhausted& e) {
            return format("ResourcesExhausted {{ limit_bytes: {}, detail: {} }}", e.limit_bytes,
                          q(e.detail));
          },
          [&](const Other& e) { return format("Other({})", q(e.text)); },
      },
      payload());
}

const ErrorCause* TavroError::source() const {
  return std::visit(
      overloaded{
          [](const Io& e) -> const ErrorCause* { return e.error.get(); },
          [](const BackendDriver& e) -> const ErrorCause* { return e.error.source(); },
          [](const Toml& e) -> const ErrorCause* { return e.error.get(); },
          [](const Json& e) -> const ErrorCause* { return e.error.get(); },
          [](const QueryEngine& e) -> const ErrorCause* { return e.error.get(); },
          [](const ChannelCatalog& e) -> const ErrorCause* { return &e.error; },
          [](const MutableTable& e) -> const ErrorCause* { return &e.error; },
          [](const Storage& e) -> const ErrorCause* { return e.error.get(); },
          [](const auto&) -> const ErrorCause* { return nullptr; },
      },
      payload());
}

namespace {
std::atomic<TavroError::StorageNotFoundBuilder> storage_not_found_builder{nullptr};
}  // namespace

TavroError TavroError::from_engine_error(std::shared_ptr<const EngineError> error) {
  if (auto it = error->extra().find(std::string(kCarriedErrorKey)); it != error->extra().end()) {
    if (auto carried = take_carried_error(it->second)) return std::move(*carried);
  }
  if (auto missing = missing_table_error(*error)) return QueryEngine{std::move(missing)};
  if (error->is_out_of_memory()) {
    return ResourcesExhausted{parse_pool_limit(error->message()), error->message()};
  }
  if (auto kind = error->extra().find(std::string(kObjectStoreErrorKey));
      kind != error->extra().end() && kind->second == "not_found") {
    if (auto builder = storage_not_found_builder.load()) {
      auto path = error->extra().find(std::string(kObjectStorePathKey));
      return builder(path == error->extra().end() ? std::string() : path->second, error->message());
    }
  }
  return QueryEngine{std::move(error)};
}

void TavroError::set_storage_not_found_builder(StorageNotFoundBuilder builder) {
  storage_not_found_builder.store(builder);
}

std::uint64_t parse_pool_limit(std::string_view message) {
  constexpr std::string_view kMarker = "pool_size: ";
  auto at = message.find(kMarker);
  if (at == std::string_view::npos) return 0;
  auto rest = message.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find_first_of(",)"));

  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.size() < 2) return 0;

  std::string number(words[0]);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || number.empty()) return 0;
  // strtod also reads hex floats, "inf" and "nan"; only plain decimals count.
  for (char c : number) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return 0;
  }

  double unit = 0;
  if (words[1] == "B")
    unit = 1;
  else if (words[1] == "KB")
    unit = 1024.0;
  else if (words[1] == "MB")
    unit = 1048576.0;
  else if (words[1] == "GB")
    unit = 1073741824.0;
  else if (words[1] == "TB")
    unit = 1099511627776.0;
  else
    return 0;

  double product = value * unit;
  if (std::isnan(product) || std::isinf(product)) return 0;
  if (product < 0) return 0;             // -0.0 is not < 0 and rounds to 0 below
  double rounded = std::round(product);  // half away from zero
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

Result<TenantId> parse_tenant_id(std::string_view text) {
  auto read = read_uuid(text);
  if (!read.bytes) {
    return fail(TavroError::tenant(fmt::format("tenant id '{}': {}", text, read.fault)));
  }
  auto id = TenantId::from_bytes(*read.bytes);
  if (!id) return fail(TavroError::tenant("tenant id must not be the nil UUID"));
  return *id;
}

}  // namespace tavro

#pragma once

// The server's configuration: one TavroConfig, read once at start-up from
// tavro.toml and the TAVRO_<SECTION>__<KEY> environment layer, then checked.
// Every other layer receives it read-only.
//
// Loading is a pure function of the file system and the environment map it is
// given: tests call load_with_env with their own map and never touch the real
// environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/tavro_error.h"
#include "db/config/model_task.h"

namespace tavro::config {

// ---------------------------------------------------------------------------
// Secrets

// A secret's text once resolved. It has no formatter and no stream operator,
// so it cannot slip into a log line or an error text by accident; debug()
// renders a fixed placeholder.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  const std::string& expose() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::string debug() const { return "SecretString(<redacted>)"; }
  bool operator==(const SecretString&) const = default;

 private:
  std::string text_;
};

// A secret as written: inline, or the path of a file that holds it. Keys that
// keep a SecretValue are resolved by their users (resolve()); the inline text
// never appears in debug().
class SecretValue {
 public:
  enum class Form : std::uint8_t { Inline, File };

  static SecretValue inline_text(std::string text) {
    return SecretValue(Form::Inline, std::move(text));
  }
  static SecretValue file(std::string path) { return SecretValue(Form::File, std::move(path)); }

  Form form() const { return form_; }
  bool is_file() const { return form_ == Form::File; }
  // The path of the file form; empty for the inline form.
  const std::string& path() const;
  // The secret: the inline text, or the file's content with one trailing line
  // ending removed. Config error "secret file `{}` could not be read: {}".
  [[nodiscard]] Result<SecretString> resolve() const;
  std::string debug() const;
  bool operator==(const SecretValue&) const = default;

 private:
  SecretValue(Form form, std::string text) : form_(form), text_(std::move(text)) {}
  Form form_ = Form::Inline;
  std::string text_;
};

// Reads a secret file: its content with one trailing "\n" or "\r\n" removed.
[[nodiscard]] Result<std::string> read_secret_file(const std::string& path);

// ---------------------------------------------------------------------------
// Memory limits

class MemoryLimit {
 public:
  enum class Form : std::uint8_t { Percent, Bytes };

  static MemoryLimit percent(std::uint8_t p) { return MemoryLimit(Form::Percent, p); }
  static MemoryLimit bytes(std::uint64_t b) { return MemoryLimit(Form::Bytes, b); }
  // Refusal: the text as written (untrimmed).
  static std::expected<MemoryLimit, std::string> parse(std::string_view text);

  Form form() const { return form_; }
  std::uint64_t value() const { return value_; }
  // "75%", "2GB", "1536KB", "1025".
  std::string display() const;
  bool operator==(const MemoryLimit&) const = default;

 private:
  MemoryLimit(Form f, std::uint64_t v) : form_(f), value_(v) {}
  Form form_ = Form::Percent;
  std::uint64_t value_ = 75;
};

// Where the machine's memory is read; tests point these at their own files.
struct MemoryInfoPaths {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cgroup_v2_max = "/sys/fs/cgroup/memory.max";
  std::filesystem::path cgroup_v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
};

// The memory this process may use: MemTotal capped by the cgroup limit.
[[nodiscard]] Result<std::uint64_t> total_memory_bytes(const MemoryInfoPaths& paths = {});
// The engine pool size in bytes (>= 64 MiB).
[[nodiscard]] Result<std::uint64_t> resolve_memory_limit(const MemoryLimit& limit,
                                                         const MemoryInfoPaths& paths = {});

inline constexpr std::uint64_t kEngineMemoryFloorBytes = 67108864;

// ---------------------------------------------------------------------------
// Enumerations

enum class ComputePrecision : std::uint8_t { F32, F16, Bf16 };
enum class CollectiveSelection : std::uint8_t { Auto, Nccl, Cpu };
enum class PlacementMode : std::uint8_t { Local, Rendezvous };
enum class StoragePrecision : std::uint8_t { F32, F16, Int8, Binary };
enum class LogFormat : std::uint8_t { Text, Json };
enum class RemoteProtocol : std::uint8_t { OpenaiEmbeddings };
enum class ServiceTier : std::uint8_t { Core, Event, Eval };

std::string_view as_str(ComputePrecision v);
std::string_view as_str(CollectiveSelection v);
std::string_view as_str(PlacementMode v);
std::string_view as_str(StoragePrecision v);
std::string_view as_str(LogFormat v);
std::string_view as_str(RemoteProtocol v);
std::string_view as_str(ServiceTier v);

// Exact, byte-for-byte name match.
// "unknown variant `{}`, expected one of `f32`, `f16`, `int8`, `binary`"
std::expected<StoragePrecision, std::string> parse_storage_precision(std::string_view text);
// "unknown service tier '{}'; expected one of: core, event, eval"
std::expected<ServiceTier, std::string> parse_service_tier(std::string_view text);

// A list of names: unset means "all".
using NameList = std::optional<std::vector<std::string>>;
// "all" (trimmed, lower case) gives unset; otherwise comma-separated names,
// trimmed, empty ones dropped.
NameList parse_name_list(std::string_view text);

// ---------------------------------------------------------------------------
// Derived records of the checks; never stored in TavroConfig.

struct LeaseTiming {
  std::chrono::seconds duration;
  std::chrono::seconds heartbeat;
};

struct WorkerTiming {
  std::chrono::seconds lease_duration;
  std::chrono::seconds heartbeat;
  std::chrono::seconds idle_poll;
};

struct RankPlan {
  std::vector<std::int32_t> devices;  // at least local_ranks entries
  std::chrono::seconds rank_timeout;
  std::uint32_t local_ranks = 1;
  CollectiveSelection collective = CollectiveSelection::Auto;
};

// The first local_ranks entries of the plan's device list.
std::vector<std::int32_t> local_rank_devices(const RankPlan& plan);

// ---------------------------------------------------------------------------
// Sections

// The number of CPUs this process may use; 1 when unknown.
std::size_t default_execution_threads();

struct EngineConfig {
  std::size_t execution_threads = default_execution_threads();
  MemoryLimit memory_limit = MemoryLimit::percent(75);
  std::size_t batch_size = 8192;
  // The largest value (a string, a blob, a list) one statement may build:
  // such values live outside the memory limit.
  std::uint64_t max_value_bytes = 64ull << 20;

  // batch_size must be at least 1.
  [[nodiscard]] Status validate() const;
  bool operator==(const EngineConfig&) const = default;
};

struct GpuConfig {
  std::optional<std::int32_t> device;
  std::optional<std::vector<std::int32_t>> devices;
  MemoryLimit memory_limit = MemoryLimit::percent(90);
  bool require_gpu = false;
  ComputePrecision compute_precision = ComputePrecision::F32;

  // devices when given; else [device], or [0] when device is unset.
  std::vector<std::int32_t> device_list() const;
  std::int32_t primary_device() const;
  [[nodiscard]] Status validate_devices() const;
  bool operator==(const GpuConfig&) const = default;
};

struct LeaseConfig {
  std::uint64_t duration_secs = 30;
  std::uint64_t heartbeat_secs = 10;

  // The largest duration (and so heartbeat) accepted: lease expiries are
  // computed as now + duration, in the process clock and in the catalog's
  // interval arithmetic, and must not overflow either.
  static constexpr std::uint64_t kMaxDurationSecs = 315'576'000;  // 10 years

  [[nodiscard]] Result<LeaseTiming> validate() const;
  bool operator==(const LeaseConfig&) const = default;
};

struct WorkerConfig {
  bool enabled = true;
  NameList kinds;
  std::uint64_t idle_poll_secs = 1;
  std::uint64_t metrics_sample_secs = 5;
  std::uint32_t local_ranks = 1;
  CollectiveSelection collective = CollectiveSelection::Auto;
  std::uint64_t rank_timeout_secs = 120;

  [[nodiscard]] Result<WorkerTiming> validate_polls(const LeaseTiming& lease) const;
  [[nodiscard]] Result<RankPlan> validate_ranks(const GpuConfig& gpu) const;
  bool operator==(const WorkerConfig&) const = default;
};

struct InferenceConfig {
  std::size_t batch_size = 32;
  std::size_t batch_tokens = 16384;
  // Loaded models kept per session; 0 lifts the count limit (memory
  // pressure alone then evicts). Finite by default, so idle models give way
  // even where the device budget is large.
  std::size_t max_loaded_models = 8;
  std::size_t max_described_models = 1024;
  std::size_t partitions = 1;

  static constexpr std::size_t kMaxPartitions = 1024;

  [[nodiscard]] Status validate() const;
  // (batch size, batch tokens)
  [[nodiscard]] Result<std::pair<std::size_t, std::size_t>> validate_batch() const;
  [[nodiscard]] Result<std::size_t> validate_partitions() const;
  bool operator==(const InferenceConfig&) const = default;
};

struct AnnIndexConfig {
  std::size_t connectivity = 0;
  std::size_t build_expansion = 0;
  std::size_t search_expansion = 0;
  StoragePrecision storage_precision = StoragePrecision::F32;
  std::optional<std::size_t> oversample;
  // The most rows one vector search may ask for.
  std::size_t max_k = 10000;
  // The most rows a search filter may admit; a filter that admits more is
  // refused (the admitted rows are held in memory and sent to owners).
  std::size_t max_admitted_rows = 1000000;

  std::size_t effective_oversample(StoragePrecision table_precision) const;
  std::size_t oversample_with(std::optional<std::size_t> first,
                              std::optional<std::size_t> second) const;
  bool operator==(const AnnIndexConfig&) const = default;
};

struct EmbeddingConfig {
  std::size_t checkpoint_interval = 1000;
  std::size_t index_segment_rows = 4096;
  AnnIndexConfig ann;
  bool operator==(const EmbeddingConfig&) const = default;
};

struct FineTuningConfig {
  std::size_t default_lora_rank = 8;
  double default_learning_rate = 0.0002;
  std::size_t default_epochs = 3;
  std::size_t default_batch_size = 8;
  double checkpoint_fraction = 0.1;
  bool operator==(const FineTuningConfig&) const = default;
};

struct CacheConfig {
  bool ann_cache_enabled = true;
  std::size_t ann_cache_max_entries = 10000;
  bool embedding_cache_enabled = true;
  std::string embedding_cache_size = "1GB";
  // What the in-memory lexical indexes of a session may hold, in bytes of
  // index; the least recently used are dropped beyond it.
  std::uint64_t lexical_index_bytes = 1073741824;
  bool operator==(const CacheConfig&) const = default;
};

struct DistributedConfig {
  std::uint32_t max_world_size = 1;
  bool operator==(const DistributedConfig&) const = default;
};

struct JobsConfig {
  std::uint32_t retention_days = 30;
  // Upper bounds on what a job spec may ask for: a neighbour
  // graph's k, the row ceiling of its exact build (quadratic in the rows),
  // and the output width of an embedding or structure-embedding job.
  std::uint64_t max_neighbor_k = 1000;
  std::uint64_t max_exact_rows = 200000;
  std::uint64_t max_dimensions = 65536;
  static constexpr std::uint32_t kMaxRetentionDays = 3650;
  [[nodiscard]] Status validate_retention() const;
  // Each bound is >= 1: 0 would refuse every job of its kind.
  [[nodiscard]] Status validate_bounds() const;
  bool operator==(const JobsConfig&) const = default;
};

struct LimitsConfig {
  std::uint64_t max_message_bytes = 67108864;
  std::size_t max_in_flight = 256;                // 0: unbounded
  std::size_t max_in_flight_per_connection = 64;  // 0: unbounded
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> wait_timeout_secs;
  std::size_t max_subscriptions = 256;
  std::size_t max_job_waits = 1024;
  // How long a stream that has begun its answer may go without sending or
  // receiving a message once DRAIN has begun, before it is cancelled.
  std::uint64_t drain_timeout_secs = 30;
  // Connections each listener (the main port's HTTP/1.1 side, the health
  // port) holds open at once; past it a connection is answered 503.
  std::size_t max_connections = 512;
  // The longest SQL text a client may send; bulk data goes through ingest.
  std::uint64_t max_statement_bytes = 1048576;

  [[nodiscard]] Status validate() const;
  bool operator==(const LimitsConfig&) const = default;
};

struct PreloadModel {
  std::string id;  // as written, never trimmed; never blank
  std::optional<ModelTask> task;
  // "preload_models: a model id must not be empty"
  static std::expected<PreloadModel, std::string> from_id(std::string id);
  bool operator==(const PreloadModel&) const = default;
};

// [server.auth]: who may bind a client session to which tenants. Each entry
// names a bearer token, kept in a file of its own, and the tenants (UUID
// texts) it may bind. Without the section tenancy is not authenticated.
struct AuthTokenConfig {
  std::optional<SecretValue> token;
  std::vector<std::string> tenants;
  bool operator==(const AuthTokenConfig&) const = default;
};

struct AuthConfig {
  std::map<std::string, AuthTokenConfig> tokens;
  bool operator==(const AuthConfig&) const = default;
};

struct ServerConfig {
  std::string health_listen = "0.0.0.0:8080";
  std::string flight_listen = "0.0.0.0:8081";
  std::vector<PreloadModel> preload_models;
  NameList services;  // unset: every tier
  LimitsConfig limits;
  std::optional<std::string> peer_bind;
  std::optional<std::string> peer_advertise;
  // The secret every peer call carries and every peer listener asks for;
  // required for a peer_bind off the loopback.
  std::optional<SecretString> peer_token;
  std::optional<std::uint64_t> peer_local_load_bytes;
  PlacementMode placement = PlacementMode::Local;
  // The most Flight endpoints (each its own DoGet stream) a large query
  // result is split into; 1 (the default, for clients that read only a
  // first endpoint) serves every result as one stream.
  std::size_t flight_endpoints = 1;

  std::optional<AuthConfig> auth;

  // The advertised peer address, or none when this process has no peer
  // listener; a Config error for an inconsistent combination.
  [[nodiscard]] Result<std::optional<std::string>> peer_settings() const;
  // Run by serve before it binds.
  [[nodiscard]] Status validate_listeners() const;
  bool operator==(const ServerConfig&) const = default;
};

// "host:port" with a bracketed IPv6 host and a port in 1..=65535; the host is
// not resolved. Returns the address text.
[[nodiscard]] Result<std::string> parse_peer_addr(std::string_view text);

struct LoggingConfig {
  std::optional<std::string> level;
  LogFormat format = LogFormat::Text;
  bool operator==(const LoggingConfig&) const = default;
};

struct ObservabilityConfig {
  std::optional<std::string> otlp_endpoint;
  std::map<std::string, SecretValue> otlp_headers;
  std::string service_name = "tavro";
  double sample_ratio = 1.0;

  [[nodiscard]] Status validate() const;
  bool operator==(const ObservabilityConfig&) const = default;
};

// label "'{}' is not a valid URL: {}" / "must use the http or https scheme" /
// "must name a host". The URL in these texts is redacted_url(url).
[[nodiscard]] Status validate_http_url(std::string_view label, std::string_view url);
// A URL as refusals show it: user info replaced by "***", each query value
// (and a query piece without '=') by "***"; the rest unchanged.
std::string redacted_url(std::string_view url);

struct CatalogConfig {
  struct Sqlite {
    std::optional<std::filesystem::path> path;  // unset: artifact_dir/catalog.db
    bool operator==(const Sqlite&) const = default;
  };
  struct Postgres {
    SecretString url;  // resolved while loading
    std::uint32_t pool_size = 8;
    std::optional<std::uint32_t> max_lifetime_secs;
    bool operator==(const Postgres&) const = default;
  };
  std::variant<Sqlite, Postgres> value = Sqlite{};

  const Sqlite* sqlite() const { return std::get_if<Sqlite>(&value); }
  const Postgres* postgres() const { return std::get_if<Postgres>(&value); }
  bool operator==(const CatalogConfig&) const = default;
};

struct BrokerConfig {
  struct InMemory {
    bool operator==(const InMemory&) const = default;
  };
  struct Postgres {
    std::optional<SecretString> url;  // unset: the catalog's URL
    std::uint64_t idle_poll_secs = 5;
    bool operator==(const Postgres&) const = default;
  };
  std::variant<InMemory, Postgres> value = InMemory{};

  const Postgres* postgres() const { return std::get_if<Postgres>(&value); }
  bool operator==(const BrokerConfig&) const = default;
};

struct SigningKeyConfig {
  // The key comes from TAVRO_AUDIT_MASTER_KEY.
  struct Env {
    bool operator==(const Env&) const = default;
  };
  struct File {
    std::filesystem::path path;
    bool operator==(const File&) const = default;
  };
  std::variant<Env, File> value = Env{};

  const File* file() const { return std::get_if<File>(&value); }
  bool operator==(const SigningKeyConfig&) const = default;
};

// Cloud object-store settings. The records carry the object storage layer's
// own fields; secret fields hold resolved texts.
struct S3Section {
  std::optional<std::string> region{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> access_key_id{};
  std::optional<SecretString> secret_access_key{};
  std::optional<SecretString> session_token{};
  bool allow_http = false;
  bool operator==(const S3Section&) const = default;
};

struct R2Section {
  std::optional<std::string> account_id{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> access_key_id{};
  std::optional<SecretString> secret_access_key{};
  bool allow_http = false;
  bool operator==(const R2Section&) const = default;
};

struct GcsSection {
  // From the configuration's `service_account` key.
  std::optional<SecretString> service_account_json;
  // Never set from the configuration file.
  std::optional<std::string> service_account_path;
  bool operator==(const GcsSection&) const = default;
};

struct AzureSection {
  std::optional<std::string> account_name;
  std::optional<SecretString> account_key;
  std::optional<SecretString> sas_token;
  std::optional<std::string> tenant_id;
  std::optional<std::string> client_id;
  std::optional<SecretString> client_secret;
  bool operator==(const AzureSection&) const = default;
};

// A failed credential check: the provider ("S3", "R2", "Gcs", "Azure") and
// the rule's text. Its display is "driver init failed for {}: {}"; it never
// quotes a credential.
struct CloudCheckError {
  std::string scheme;
  std::string reason;
  std::string display() const;
  bool operator==(const CloudCheckError&) const = default;
};

struct CloudSection {
  std::variant<S3Section, R2Section, GcsSection, AzureSection> value;

  // "S3", "R2", "Gcs", "Azure"
  std::string_view scheme_name() const;
  // The credential pairing rules of the chosen provider.
  std::expected<void, CloudCheckError> validate() const;
  bool operator==(const CloudSection&) const = default;
};

struct StorageConfig {
  std::optional<std::string> result_root;  // as written; unset: artifact_dir/tavro_db
  std::optional<CloudSection> cloud;
  // The server's own reconcile pass over the result root: at start-up and
  // then every interval (0: only at start-up), reclaiming what nothing
  // accounts for once it is older than the grace.
  std::uint64_t reconcile_interval_secs = 600;
  std::uint64_t reconcile_grace_secs = 3600;

  // The grace must cover a live writer's lease.
  [[nodiscard]] Status validate_reconcile(const LeaseConfig& lease) const;
  bool operator==(const StorageConfig&) const = default;
};

// External sources ([sources]).
struct SourcesConfig {
  // Local directories a file source may read below. Empty: no local file
  // sources at all. The result root and the staging area are never
  // readable through a source, whatever this lists.
  std::vector<std::filesystem::path> roots;
  // The key that seals a source's credentials in the catalog (32 bytes as
  // 64 hexadecimal digits). Without it, sources that carry credentials are
  // refused.
  std::optional<SecretValue> sealing_key;
  // Whether a database source may name a Unix socket or a loopback or
  // link-local host: off, a tenant could reach the server's own machine.
  bool allow_local_hosts = false;
  bool operator==(const SourcesConfig&) const = default;
};

struct RemoteModelConfig {
  RemoteProtocol protocol = RemoteProtocol::OpenaiEmbeddings;
  std::string url;
  std::string model;
  std::size_t dimensions = 1;
  std::string revision;
  std::map<std::string, SecretValue> headers;
  std::uint64_t timeout_secs = 60;
  std::size_t max_in_flight = 4;
  std::uint32_t max_retries = 2;

  [[nodiscard]] Status validate(std::string_view name) const;
  bool operator==(const RemoteModelConfig&) const = default;
};

struct ModelsConfig {
  std::optional<std::string> hub_endpoint;
  std::optional<std::filesystem::path> hub_cache_dir;
  std::optional<SecretValue> hub_token;
  std::optional<bool> offline;
  std::optional<std::uint64_t> hub_idle_timeout_secs;  // unset: 60 s
  // The only folder under which a model reference may name a local model
  // directory; unset, local model references are refused.
  std::optional<std::filesystem::path> local_model_root;
  std::map<std::string, RemoteModelConfig> remote;

  [[nodiscard]] Status validate() const;
  bool operator==(const ModelsConfig&) const = default;
};

// ---------------------------------------------------------------------------
// The whole configuration

// Where loading looks for things beyond the environment map. Defaults are the
// real places; tests replace them.
struct LoadOptions {
  // The search directories of discovery: ".", "/etc/tavro", and the platform
  // configuration directory (derived from the environment map when unset).
  std::optional<std::vector<std::filesystem::path>> search_dirs;
  MemoryInfoPaths memory;
};

struct TavroConfig {
  std::filesystem::path artifact_dir;
  EngineConfig engine;
  GpuConfig gpu;
  InferenceConfig inference;
  EmbeddingConfig embedding;
  FineTuningConfig fine_tuning;
  LeaseConfig lease;
  WorkerConfig worker;
  DistributedConfig distributed;
  JobsConfig jobs;
  CacheConfig cache;
  ServerConfig server;
  LoggingConfig logging;
  ObservabilityConfig observability;
  CatalogConfig catalog;
  BrokerConfig broker;
  SigningKeyConfig signing_key;
  StorageConfig storage;
  ModelsConfig models;
  SourcesConfig sources;

  bool operator==(const TavroConfig&) const = default;

  // The built-in defaults. artifact_dir is the platform data directory for
  // the application, found from the given environment (XDG_DATA_HOME, HOME),
  // else ".tavro".
  static TavroConfig defaults(const std::map<std::string, std::string>& env);
  static TavroConfig defaults();  // from the process environment

  // Loads with a snapshot of the process environment.
  [[nodiscard]] static Result<TavroConfig> load(const std::optional<std::filesystem::path>& path);
  // Does the whole work on the given environment.
  [[nodiscard]] static Result<TavroConfig> load_with_env(
      const std::optional<std::filesystem::path>& path,
      const std::map<std::string, std::string>& env, const LoadOptions& options = {});
};

}  // namespace tavro::config

// The keys of every configuration record, listed once; the file form and the
// layered form both read them through these definitions.

#include <thread>

#include <sched.h>

#include "db/config/read.h"

namespace tavro::config {

namespace detail {

template <>
const RecordDef<EngineConfig>& record_def<EngineConfig>();
template <>
const RecordDef<GpuConfig>& record_def<GpuConfig>();
template <>
const RecordDef<InferenceConfig>& record_def<InferenceConfig>();
template <>
const RecordDef<EmbeddingConfig>& record_def<EmbeddingConfig>();
template <>
const RecordDef<AnnIndexConfig>& record_def<AnnIndexConfig>();
template <>
const RecordDef<FineTuningConfig>& record_def<FineTuningConfig>();
template <>
const RecordDef<LeaseConfig>& record_def<LeaseConfig>();
template <>
const RecordDef<WorkerConfig>& record_def<WorkerConfig>();
template <>
const RecordDef<DistributedConfig>& record_def<DistributedConfig>();
template <>
const RecordDef<JobsConfig>& record_def<JobsConfig>();
template <>
const RecordDef<CacheConfig>& record_def<CacheConfig>();
template <>
const RecordDef<ServerConfig>& record_def<ServerConfig>();
template <>
const RecordDef<LimitsConfig>& record_def<LimitsConfig>();
template <>
const RecordDef<AuthConfig>& record_def<AuthConfig>();
template <>
const RecordDef<AuthTokenConfig>& record_def<AuthTokenConfig>();
template <>
const RecordDef<LoggingConfig>& record_def<LoggingConfig>();
template <>
const RecordDef<ObservabilityConfig>& record_def<ObservabilityConfig>();
template <>
const RecordDef<CatalogConfig::Sqlite>& record_def<CatalogConfig::Sqlite>();
template <>
const RecordDef<CatalogConfig::Postgres>& record_def<CatalogConfig::Postgres>();
template <>
const RecordDef<BrokerConfig::Postgres>& record_def<BrokerConfig::Postgres>();
template <>
const RecordDef<SigningKeyConfig::File>& record_def<SigningKeyConfig::File>();
template <>
const RecordDef<StorageConfig>& record_def<StorageConfig>();
template <>
const RecordDef<SourcesConfig>& record_def<SourcesConfig>();
template <>
const RecordDef<S3Section>& record_def<S3Section>();
template <>
const RecordDef<R2Section>& record_def<R2Section>();
template <>
const RecordDef<GcsSection>& record_def<GcsSection>();
template <>
const RecordDef<AzureSection>& record_def<AzureSection>();
template <>
const RecordDef<ModelsConfig>& record_def<ModelsConfig>();
template <>
const RecordDef<RemoteModelConfig>& record_def<RemoteModelConfig>();

template <>
const SelectionDef<ComputePrecision>& selection_def<ComputePrecision>();
template <>
const SelectionDef<CollectiveSelection>& selection_def<CollectiveSelection>();
template <>
const SelectionDef<PlacementMode>& selection_def<PlacementMode>();
template <>
const SelectionDef<StoragePrecision>& selection_def<StoragePrecision>();
template <>
const SelectionDef<LogFormat>& selection_def<LogFormat>();
template <>
const SelectionDef<RemoteProtocol>& selection_def<RemoteProtocol>();
template <>
const SelectionDef<CatalogConfig>& selection_def<CatalogConfig>();
template <>
const SelectionDef<BrokerConfig>& selection_def<BrokerConfig>();
template <>
const SelectionDef<SigningKeyConfig>& selection_def<SigningKeyConfig>();
template <>
const SelectionDef<CloudSection>& selection_def<CloudSection>();

// ---------------------------------------------------------------------------
// Sections

template <>
const RecordDef<EngineConfig>& record_def<EngineConfig>() {
  using R = EngineConfig;
  static const RecordDef<R> def{
      "struct EngineConfig",
      {
          field<NonZeroUsizeR>("execution_threads", &R::execution_threads),
          field<MemR>("memory_limit", &R::memory_limit),
          field<UsizeR>("batch_size", &R::batch_size),
          field<NonZeroU64R>("max_value_bytes", &R::max_value_bytes),
      }};
  return def;
}

template <>
const RecordDef<GpuConfig>& record_def<GpuConfig>() {
  using R = GpuConfig;
  static const RecordDef<R> def{
      "struct GpuConfig",
      {
          field<Opt<I32R>>("device", &R::device),
          field<Opt<ListR<I32R>>>("devices", &R::devices),
          field<MemR>("memory_limit", &R::memory_limit),
          field<BoolR>("require_gpu", &R::require_gpu),
          field<SelectionR<ComputePrecision>>("compute_precision", &R::compute_precision),
      }};
  return def;
}

template <>
const RecordDef<InferenceConfig>& record_def<InferenceConfig>() {
  using R = InferenceConfig;
  static const RecordDef<R> def{"struct InferenceConfig",
                                {
                                    field<UsizeR>("batch_size", &R::batch_size),
                                    field<UsizeR>("batch_tokens", &R::batch_tokens),
                                    field<UsizeR>("max_loaded_models", &R::max_loaded_models),
                                    field<UsizeR>("max_described_models", &R::max_described_models),
                                    field<UsizeR>("partitions", &R::partitions),
                                }};
  return def;
}

template <>
const RecordDef<AnnIndexConfig>& record_def<AnnIndexConfig>() {
  using R = AnnIndexConfig;
  static const RecordDef<R> def{
      "struct AnnIndexConfig",
      {
          field<UsizeR>("connectivity", &R::connectivity),
          field<UsizeR>("build_expansion", &R::build_expansion),
          field<UsizeR>("search_expansion", &R::search_expansion),
          field<SelectionR<StoragePrecision>>("storage_precision", &R::storage_precision),
          field<Opt<UsizeR>>("oversample", &R::oversample),
          field<UsizeR>("max_k", &R::max_k),
          field<UsizeR>("max_admitted_rows", &R::max_admitted_rows),
      }};
  return def;
}

template <>
const RecordDef<EmbeddingConfig>& record_def<EmbeddingConfig>() {
  using R = EmbeddingConfig;
  static const RecordDef<R> def{
      "struct EmbeddingConfig",
      {
          field<UsizeR>("checkpoint_interval", &R::checkpoint_interval),
          field<NonZeroUsizeR>("index_segment_rows", &R::index_segment_rows),
          field<RecordR<AnnIndexConfig>>("ann", &R::ann),
      }};
  return def;
}

template <>
const RecordDef<FineTuningConfig>& record_def<FineTuningConfig>() {
  using R = FineTuningConfig;
  static const RecordDef<R> def{"struct FineTuningConfig",
                                {
                                    field<UsizeR>("default_lora_rank", &R::default_lora_rank),
                                    field<F64R>("default_learning_rate", &R::default_learning_rate),
                                    field<UsizeR>("default_epochs", &R::default_epochs),
                                    field<UsizeR>("default_batch_size", &R::default_batch_size),
                                    field<F64R>("checkpoint_fraction", &R::checkpoint_fraction),
                                }};
  return def;
}

template <>
const RecordDef<LeaseConfig>& record_def<LeaseConfig>() {
  using R = LeaseConfig;
  static const RecordDef<R> def{"struct LeaseConfig",
                                {
                                    field<U64R>("duration_secs", &R::duration_secs),
                                    field<U64R>("heartbeat_secs", &R::heartbeat_secs),
                                }};
  return def;
}

template <>
const RecordDef<WorkerConfig>& record_def<WorkerConfig>() {
  using R = WorkerConfig;
  static const RecordDef<R> def{
      "struct WorkerConfig",
      {
          field<BoolR>("enabled", &R::enabled),
          field<NameListR>("kinds", &R::kinds),
          field<U64R>("idle_poll_secs", &R::idle_poll_secs),
          field<U64R>("metrics_sample_secs", &R::metrics_sample_secs),
          field<U32R>("local_ranks", &R::local_ranks),
          field<SelectionR<CollectiveSelection>>("collective", &R::collective),
          field<U64R>("rank_timeout_secs", &R::rank_timeout_secs),
      }};
  return def;
}

template <>
const RecordDef<DistributedConfig>& record_def<DistributedConfig>() {
  using R = DistributedConfig;
  static const RecordDef<R> def{"struct DistributedConfig",
                                {field<U32R>("max_world_size", &R::max_world_size)}};
  return def;
}

template <>
const RecordDef<JobsConfig>& record_def<JobsConfig>() {
  using R = JobsConfig;
  static const RecordDef<R> def{"struct JobsConfig",
                                {
                                    field<U32R>("retention_days", &R::retention_days),
                                    field<U64R>("max_neighbor_k", &R::max_neighbor_k),
                                    field<U64R>("max_exact_rows", &R::max_exact_rows),
                                    field<U64R>("max_dimensions", &R::max_dimensions),
                                }};
  return def;
}

template <>
const RecordDef<CacheConfig>& record_def<CacheConfig>() {
  using R = CacheConfig;
  static const RecordDef<R> def{
      "struct CacheConfig",
      {
          field<BoolR>("ann_cache_enabled", &R::ann_cache_enabled),
          field<UsizeR>("ann_cache_max_entries", &R::ann_cache_max_entries),
          field<BoolR>("embedding_cache_enabled", &R::embedding_cache_enabled),
          field<StrR>("embedding_cache_size", &R::embedding_cache_size),
          field<NonZeroU64R>("lexical_index_bytes", &R::lexical_index_bytes),
      }};
  return def;
}

template <>
const RecordDef<LimitsConfig>& record_def<LimitsConfig>() {
  using R = LimitsConfig;
  static const RecordDef<R> def{
      "struct LimitsConfig",
      {
          field<U64R>("max_message_bytes", &R::max_message_bytes),
          field<UsizeR>("max_in_flight", &R::max_in_flight),
          field<UsizeR>("max_in_flight_per_connection", &R::max_in_flight_per_connection),
          field<Opt<U64R>>("request_timeout_secs", &R::request_timeout_secs),
          field<Opt<U64R>>("wait_timeout_secs", &R::wait_timeout_secs),
          field<UsizeR>("max_subscriptions", &R::max_subscriptions),
          field<UsizeR>("max_job_waits", &R::max_job_waits),
          field<U64R>("drain_timeout_secs", &R::drain_timeout_secs),
          field<UsizeR>("max_connections", &R::max_connections),
          field<U64R>("max_statement_bytes", &R::max_statement_bytes),
      }};
  return def;
}

template <>
const RecordDef<AuthTokenConfig>& record_def<AuthTokenConfig>() {
  using R = AuthTokenConfig;
  static const RecordDef<R> def{"struct AuthTokenConfig",
                                {
                                    field<Opt<SecretR>>("token", &R::token),
                                    field<ListR<StrR>>("tenants", &R::tenants),
                                }};
  return def;
}

template <>
const RecordDef<AuthConfig>& record_def<AuthConfig>() {
  using R = AuthConfig;
  static const RecordDef<R> def{"struct AuthConfig",
                                {
                                    field<MapR<RecordR<AuthTokenConfig>>>("tokens", &R::tokens),
                                }};
  return def;
}

template <>
const RecordDef<ServerConfig>& record_def<ServerConfig>() {
  using R = ServerConfig;
  static const RecordDef<R> def{
      "struct ServerConfig",
      {
          field<StrR>("health_listen", &R::health_listen),
          field<StrR>("flight_listen", &R::flight_listen),
          field<ListR<PreloadEntryR>>("preload_models", &R::preload_models),
          field<NameListR>("services", &R::services),
          field<RecordR<LimitsConfig>>("limits", &R::limits),
          field<Opt<StrR>>("peer_bind", &R::peer_bind),
          field<Opt<StrR>>("peer_advertise", &R::peer_advertise),
          field<Opt<ResolvedSecretR>>("peer_token", &R::peer_token),
          field<Opt<U64R>>("peer_local_load_bytes", &R::peer_local_load_bytes),
          field<SelectionR<PlacementMode>>("placement", &R::placement),
          field<NonZeroUsizeR>("flight_endpoints", &R::flight_endpoints),

          field<Opt<RecordR<AuthConfig>>>("auth", &R::auth),
      }};
  return def;
}

template <>
const RecordDef<LoggingConfig>& record_def<LoggingConfig>() {
  using R = LoggingConfig;
  static const RecordDef<R> def{"struct LoggingConfig",
                                {
                                    field<Opt<StrR>>("level", &R::level),
                                    field<SelectionR<LogFormat>>("format", &R::format),
                                }};
  return def;
}

template <>
const RecordDef<ObservabilityConfig>& record_def<ObservabilityConfig>() {
  using R = ObservabilityConfig;
  static const RecordDef<R> def{"struct ObservabilityConfig",
                                {
                                    field<Opt<StrR>>("otlp_endpoint", &R::otlp_endpoint),
                                    field<MapR<SecretR>>("otlp_headers", &R::otlp_headers),
                                    field<StrR>("service_name", &R::service_name),
                                    field<F64R>("sample_ratio", &R::sample_ratio),
                                }};
  return def;
}

template <>
const RecordDef<CatalogConfig::Sqlite>& record_def<CatalogConfig::Sqlite>() {
  using R = CatalogConfig::Sqlite;
  static const RecordDef<R> def{"struct variant CatalogConfig::Sqlite",
                                {field<Opt<PathR>>("path", &R::path)}};
  return def;
}

template <>
const RecordDef<CatalogConfig::Postgres>& record_def<CatalogConfig::Postgres>() {
  using R = CatalogConfig::Postgres;
  static const RecordDef<R> def{"struct variant CatalogConfig::Postgres",
                                {
                                    field<ResolvedSecretR>("url", &R::url, true),
                                    field<U32R>("pool_size", &R::pool_size),
                                    field<Opt<U32R>>("max_lifetime_secs", &R::max_lifetime_secs),
                                }};
  return def;
}

template <>
const RecordDef<BrokerConfig::Postgres>& record_def<BrokerConfig::Postgres>() {
  using R = BrokerConfig::Postgres;
  static const RecordDef<R> def{"struct variant BrokerConfig::Postgres",
                                {
                                    field<Opt<ResolvedSecretR>>("url", &R::url),
                                    field<U64R>("idle_poll_secs", &R::idle_poll_secs),
                                }};
  return def;
}

template <>
const RecordDef<SigningKeyConfig::File>& record_def<SigningKeyConfig::File>() {
  using R = SigningKeyConfig::File;
  static const RecordDef<R> def{"struct variant SigningKeyConfig::File",
                                {field<PathR>("path", &R::path, true)}};
  return def;
}

template <>
const RecordDef<StorageConfig>& record_def<StorageConfig>() {
  using R = StorageConfig;
  static const RecordDef<R> def{
      "struct StorageConfig",
      {
          field<Opt<StrR>>("result_root", &R::result_root),
          field<Opt<SelectionR<CloudSection>>>("cloud", &R::cloud),
          field<U64R>("reconcile_interval_secs", &R::reconcile_interval_secs),
          field<U64R>("reconcile_grace_secs", &R::reconcile_grace_secs),
      }};
  return def;
}

template <>
const RecordDef<SourcesConfig>& record_def<SourcesConfig>() {
  using R = SourcesConfig;
  static const RecordDef<R> def{"struct SourcesConfig",
                                {
                                    field<ListR<PathR>>("roots", &R::roots),
                                    field<Opt<SecretR>>("sealing_key", &R::sealing_key),
                                    field<BoolR>("allow_local_hosts", &R::allow_local_hosts),
                                }};
  return def;
}

template <>
const RecordDef<S3Section>& record_def<S3Section>() {
  using R = S3Section;
  static const RecordDef<R> def{
      "struct S3Section",
      {
          field<Opt<StrR>>("region", &R::region),
          field<Opt<StrR>>("endpoint", &R::endpoint),
          field<Opt<StrR>>("access_key_id", &R::access_key_id),
          field<Opt<ResolvedSecretR>>("secret_access_key", &R::secret_access_key),
          field<Opt<ResolvedSecretR>>("session_token", &R::session_token),
          field<BoolR>("allow_http", &R::allow_http),
      }};
  return def;
}

template <>
const RecordDef<R2Section>& record_def<R2Section>() {
  using R = R2Section;
  static const RecordDef<R> def{
      "struct R2Section",
      {
          field<Opt<StrR>>("account_id", &R::account_id),
          field<Opt<StrR>>("endpoint", &R::endpoint),
          field<Opt<StrR>>("access_key_id", &R::access_key_id),
          field<Opt<ResolvedSecretR>>("secret_access_key", &R::secret_access_key),
          field<BoolR>("allow_http", &R::allow_http),
      }};
  return def;
}

template <>
const RecordDef<GcsSection>& record_def<GcsSection>() {
  using R = GcsSection;
  // The key file's text becomes the service-account JSON; the path form of
  // the storage layer is never set from the configuration.
  static const RecordDef<R> def{
      "struct GcsSection",
      {field<Opt<ResolvedSecretR>>("service_account", &R::service_account_json)}};
  return def;
}

template <>
const RecordDef<AzureSection>& record_def<AzureSection>() {
  using R = AzureSection;
  static const RecordDef<R> def{"struct AzureSection",
                                {
                                    field<Opt<StrR>>("account_name", &R::account_name),
                                    field<Opt<ResolvedSecretR>>("account_key", &R::account_key),
                                    field<Opt<ResolvedSecretR>>("sas_token", &R::sas_token),
                                    field<Opt<StrR>>("tenant_id", &R::tenant_id),
                                    field<Opt<StrR>>("client_id", &R::client_id),
                                    field<Opt<ResolvedSecretR>>("client_secret", &R::client_secret),
                                }};
  return def;
}

template <>
const RecordDef<RemoteModelConfig>& record_def<RemoteModelConfig>() {
  using R = RemoteModelConfig;
  static const RecordDef<R> def{
      "struct RemoteModelConfig",
      {
          field<SelectionR<RemoteProtocol>>("protocol", &R::protocol, true),
          field<StrR>("url", &R::url, true),
          field<StrR>("model", &R::model, true),
          field<NonZeroUsizeR>("dimensions", &R::dimensions, true),
          field<StrR>("revision", &R::revision, true),
          field<MapR<SecretR>>("headers", &R::headers),
          field<NonZeroU64R>("timeout_secs", &R::timeout_secs),
          field<NonZeroUsizeR>("max_in_flight", &R::max_in_flight),
          field<U32R>("max_retries", &R::max_retries),
      }};
  return def;
}

template <>
const RecordDef<ModelsConfig>& record_def<ModelsConfig>() {
  using R = ModelsConfig;
  static const RecordDef<R> def{
      "struct ModelsConfig",
      {
          field<Opt<StrR>>("hub_endpoint", &R::hub_endpoint),
          field<Opt<PathR>>("hub_cache_dir", &R::hub_cache_dir),
          field<Opt<SecretR>>("hub_token", &R::hub_token),
          field<Opt<BoolR>>("offline", &R::offline),
          field<Opt<U64R>>("hub_idle_timeout_secs", &R::hub_idle_timeout_secs),
          field<Opt<PathR>>("local_model_root", &R::local_model_root),
          field<MapR<RecordR<RemoteModelConfig>>>("remote", &R::remote),
      }};
  return def;
}

// ---------------------------------------------------------------------------
// Selections

template <>
const SelectionDef<ComputePrecision>& selection_def<ComputePrecision>() {
  using E = ComputePrecision;
  static const SelectionDef<E> def{
      "ComputePrecision",
      {unit_variant("f32", E::F32), unit_variant("f16", E::F16), unit_variant("bf16", E::Bf16)}};
  return def;
}

template <>
const SelectionDef<CollectiveSelection>& selection_def<CollectiveSelection>() {
  using E = CollectiveSelection;
  static const SelectionDef<E> def{
      "CollectiveSelection",
      {unit_variant("auto", E::Auto), unit_variant("nccl", E::Nccl), unit_variant("cpu", E::Cpu)}};
  return def;
}

template <>
const SelectionDef<PlacementMode>& selection_def<PlacementMode>() {
  using E = PlacementMode;
  static const SelectionDef<E> def{
      "PlacementMode",
      {unit_variant("local", E::Local), unit_variant("rendezvous", E::Rendezvous)}};
  return def;
}

template <>
const SelectionDef<StoragePrecision>& selection_def<StoragePrecision>() {
  using E = StoragePrecision;
  static const SelectionDef<E> def{
      "StoragePrecision",
      {unit_variant("f32", E::F32), unit_variant("f16", E::F16), unit_variant("int8", E::Int8),
       unit_variant("binary", E::Binary)}};
  return def;
}

template <>
const SelectionDef<LogFormat>& selection_def<LogFormat>() {
  using E = LogFormat;
  static const SelectionDef<E> def{"LogFormat",
                                   {unit_variant("text", E::Text), unit_variant("json", E::Json)}};
  return def;
}

template <>
const SelectionDef<RemoteProtocol>& selection_def<RemoteProtocol>() {
  using E = RemoteProtocol;
  static const SelectionDef<E> def{"RemoteProtocol",
                                   {unit_variant("openai_embeddings", E::OpenaiEmbeddings)}};
  return def;
}

template <>
const SelectionDef<CatalogConfig>& selection_def<CatalogConfig>() {
  using T = CatalogConfig;
  static const SelectionDef<T> def{
      "CatalogConfig",
      {record_variant<T, T::Sqlite>("sqlite", [](T::Sqlite v) { return T{std::move(v)}; }),
       record_variant<T, T::Postgres>("postgres", [](T::Postgres v) { return T{std::move(v)}; })}};
  return def;
}

template <>
const SelectionDef<BrokerConfig>& selection_def<BrokerConfig>() {
  using T = BrokerConfig;
  static const SelectionDef<T> def{
      "BrokerConfig",
      {unit_variant("in_memory", T{T::InMemory{}}),
       record_variant<T, T::Postgres>("postgres", [](T::Postgres v) { return T{std::move(v)}; })}};
  return def;
}

template <>
const SelectionDef<SigningKeyConfig>& selection_def<SigningKeyConfig>() {
  using T = SigningKeyConfig;
  static const SelectionDef<T> def{
      "SigningKeyConfig",
      {unit_variant("env", T{T::Env{}}),
       record_variant<T, T::File>("file", [](T::File v) { return T{std::move(v)}; })}};
  return def;
}

template <>
const SelectionDef<CloudSection>& selection_def<CloudSection>() {
  using T = CloudSection;
  static const SelectionDef<T> def{
      "CloudSection",
      {record_variant<T, S3Section>("s3", [](S3Section v) { return T{std::move(v)}; }),
       record_variant<T, R2Section>("r2", [](R2Section v) { return T{std::move(v)}; }),
       record_variant<T, GcsSection>("gcs", [](GcsSection v) { return T{std::move(v)}; }),
       record_variant<T, AzureSection>("azure", [](AzureSection v) { return T{std::move(v)}; })},
      "newtype variant"};
  return def;
}

// ---------------------------------------------------------------------------
// The top-level record

Read<TavroConfig> read_tavro_config(Ctx& ctx, ConfigNode&& root,
                                    const std::map<std::string, std::string>& env) {
  using R = TavroConfig;
  RecordDef<R> def{"struct TavroConfig",
                   {
                       field<PathR>("artifact_dir", &R::artifact_dir),
                       field<RecordR<EngineConfig>>("engine", &R::engine),
                       field<RecordR<GpuConfig>>("gpu", &R::gpu),
                       field<RecordR<InferenceConfig>>("inference", &R::inference),
                       field<RecordR<EmbeddingConfig>>("embedding", &R::embedding),
                       field<RecordR<FineTuningConfig>>("fine_tuning", &R::fine_tuning),
                       field<RecordR<LeaseConfig>>("lease", &R::lease),
                       field<RecordR<WorkerConfig>>("worker", &R::worker),
                       field<RecordR<DistributedConfig>>("distributed", &R::distributed),
                       field<RecordR<JobsConfig>>("jobs", &R::jobs),
                       field<RecordR<CacheConfig>>("cache", &R::cache),
                       field<RecordR<ServerConfig>>("server", &R::server),
                       field<RecordR<LoggingConfig>>("logging", &R::logging),
                       field<RecordR<ObservabilityConfig>>("observability", &R::observability),
                       field<SelectionR<CatalogConfig>>("catalog", &R::catalog),
                       field<SelectionR<BrokerConfig>>("broker", &R::broker),
                       field<SelectionR<SigningKeyConfig>>("signing_key", &R::signing_key),
                       field<RecordR<StorageConfig>>("storage", &R::storage),
                       field<RecordR<ModelsConfig>>("models", &R::models),
                       field<RecordR<SourcesConfig>>("sources", &R::sources),
                   },
                   [&env] { return TavroConfig::defaults(env); }};
  return read_record_node(ctx, def, std::move(root), KeyPath{});
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Names

std::string_view as_str(ComputePrecision v) {
  static constexpr std::string_view k[] = {"f32", "f16", "bf16"};
  return k[static_cast<int>(v)];
}
std::string_view as_str(CollectiveSelection v) {
  static constexpr std::string_view k[] = {"auto", "nccl", "cpu"};
  return k[static_cast<int>(v)];
}
std::string_view as_str(PlacementMode v) {
  static constexpr std::string_view k[] = {"local", "rendezvous"};
  return k[static_cast<int>(v)];
}
std::string_view as_str(StoragePrecision v) {
  static constexpr std::string_view k[] = {"f32", "f16", "int8", "binary"};
  return k[static_cast<int>(v)];
}
std::string_view as_str(LogFormat v) {
  static constexpr std::string_view k[] = {"text", "json"};
  return k[static_cast<int>(v)];
}
std::string_view as_str(RemoteProtocol) {
  return "openai_embeddings";
}
std::string_view as_str(ServiceTier v) {
  static constexpr std::string_view k[] = {"core", "event", "eval"};
  return k[static_cast<int>(v)];
}

std::expected<StoragePrecision, std::string> parse_storage_precision(std::string_view text) {
  for (auto p : {StoragePrecision::F32, StoragePrecision::F16, StoragePrecision::Int8,
                 StoragePrecision::Binary})
    if (as_str(p) == text) return p;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `f32`, `f16`, `int8`, `binary`", text));
}

std::expected<ServiceTier, std::string> parse_service_tier(std::string_view text) {
  for (auto t : {ServiceTier::Core, ServiceTier::Event, ServiceTier::Eval})
    if (as_str(t) == text) return t;
  return std::unexpected(
      fmt::format("unknown service tier '{}'; expected one of: core, event, eval", text));
}

NameList parse_name_list(std::string_view text) {
  std::string_view t = detail::trim_whitespace(text);
  if (t == "all") return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= t.size()) {
    auto comma = t.find(',', start);
    std::string_view piece =
        t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = detail::trim_whitespace(piece);
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

std::expected<PreloadModel, std::string> PreloadModel::from_id(std::string id) {
  if (detail::trim_whitespace(id).empty())
    return std::unexpected(std::string("preload_models: a model id must not be empty"));
  return PreloadModel{std::move(id), std::nullopt};
}

std::size_t default_execution_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

std::optional<std::filesystem::path> env_dir(const std::map<std::string, std::string>& env,
                                             const char* xdg, const char* home_suffix) {
  auto it = env.find(xdg);
  if (it != env.end() && !it->second.empty() && it->second.front() == '/')
    return std::filesystem::path(it->second) / "tavro";
  auto home = env.find("HOME");
  if (home != env.end() && !home->second.empty())
    return std::filesystem::path(home->second) / home_suffix / "tavro";
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> platform_config_dir(
    const std::map<std::string, std::string>& env) {
  return env_dir(env, "XDG_CONFIG_HOME", ".config");
}

}  // namespace detail

TavroConfig TavroConfig::defaults(const std::map<std::string, std::string>& env) {
  TavroConfig c;
  c.artifact_dir =
      env_dir(env, "XDG_DATA_HOME", ".local/share").value_or(std::filesystem::path(".tavro"));
  return c;
}

}  // namespace tavro::config

#pragma once

// The database session: the one query engine of the process with the
// session's rules installed (tenant predicates, the local-function guard),
// its memory pool, its local file store, and the query connections through
// which requests run SQL.
//
// Each request runs on a QueryConnection of its own, whose TenantBinding no
// other request shares; a TenantScope on the planning thread overrides it. A
// connection with no tenant sees only rows that belong to no tenant.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/local_functions.h"
#include "db/session/mutable_tables.h"
#include "db/session/source_catalogs.h"
#include "db/session/spill_pool.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"

namespace tavro::config {
struct TavroConfig;
struct MemoryInfoPaths;
}  // namespace tavro::config

namespace tavro::objstore {
class ObjectStore;
}

namespace tavro::storage {
class StorageRegistry;
}

namespace tavro::audit {
class AuditKeySource;
}

namespace tavro::db {

class StagingArea;

// Declared in db/session/query_function.h: its functions are engine objects.
struct QueryFunction;
class QueryConnection;

// What the session keeps of its topic services (the broker, the publisher
// and the tails; the trigger module's own type, opaque here).
class TopicServicesHandle {
 public:
  virtual ~TopicServicesHandle() = default;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens the query engine with the [engine] settings (threads, the resolved
  // memory limit) and installs the session's rules and local file store.
  // The binding is the session's own (shared with the catalog); requests do
  // not use it for SQL, they connect() with their own tenant.
  [[nodiscard]] static Result<std::shared_ptr<Session>> open(
      std::shared_ptr<const audit::AuditKeySource> master_key_source,
      std::shared_ptr<const config::TavroConfig> config, std::shared_ptr<TenantBinding> binding);
  [[nodiscard]] static Result<std::shared_ptr<Session>> open(
      std::shared_ptr<const audit::AuditKeySource> master_key_source,
      std::shared_ptr<const config::TavroConfig> config, std::shared_ptr<TenantBinding> binding,
      const config::MemoryInfoPaths& memory);
  ~Session();

  // A connection for one request, with its own binding set to the tenant.
  [[nodiscard]] Result<std::unique_ptr<QueryConnection>> connect(
      std::optional<TenantId> tenant = std::nullopt);
  // A connection that runs SQL a client sent: every text passes
  // check_client_statement before the engine sees it (client_gate.h), and
  // the engine prepares nothing but queries on it. A read-only connection
  // runs queries alone: its store statements and bulk writes are refused.
  [[nodiscard]] Result<std::unique_ptr<QueryConnection>> connect_client(
      std::optional<TenantId> tenant, bool read_only = false);
  // The client-SQL gate, with the functions this session registered callable.
  [[nodiscard]] Status check_client_statement(std::string_view sql) const;
  // The gate's check of a client's search filter (check_client_filter).
  [[nodiscard]] Status check_client_filter(std::string_view filter) const;

  // The statement road in front of the engine (the result store's), made
  // for each connection with that connection's tenant binding. Set once at
  // start-up, before connections are made. Without it a client's store
  // statements are refused.
  using StatementRoadFactory =
      std::function<std::shared_ptr<engine::StatementRoad>(std::shared_ptr<TenantBinding>)>;
  void set_statement_road(StatementRoadFactory factory) { road_factory_ = std::move(factory); }
  bool has_statement_road() const { return road_factory_ != nullptr; }
  // Runs one text for the tenant through the statement road (store
  // statements) or the engine, to completion, and returns its batches in
  // the order produced. Not gated: for SQL of the system's own.
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> execute_statement(
      std::string_view sql, std::optional<TenantId> tenant = std::nullopt);

  // Registers a function with the engine; scalar and aggregate names (and
  // aliases) also join the local-function set. An engine refusal is dropped.
  void register_function(const std::optional<QueryFunction>& function);
  // Registers a table function that a client function's call is replaced
  // by: client plans may hold it, client SQL may not name it.
  void register_plan_function(const QueryFunction& function);

  // The mutable-table map the engine's "mutable" catalog shows.
  const std::shared_ptr<MutableTables>& mutable_tables() const { return mutable_tables_; }
  // Enters a table into the map and names it mutable.public."<id>",
  // replacing an entry of the same name.
  [[nodiscard]] Status register_mutable_table(std::shared_ptr<const MutableTableSource> source);
  // Takes a dropped table out of the map and out of SQL's sight.
  [[nodiscard]] Status unregister_mutable_table(std::string_view name);

  // Set once at start-up, after the mutable tables are loaded.
  void set_topic_services(std::shared_ptr<TopicServicesHandle> services) {
    topic_services_ = std::move(services);
  }
  const std::shared_ptr<TopicServicesHandle>& topic_services() const { return topic_services_; }

  // The outside sources, installed once after the open; from then on every
  // client statement readies the source catalogs it names first.
  void install_sources(std::shared_ptr<SourceCatalogs> sources) {
    source_catalogs_->set(std::move(sources));
  }
  std::shared_ptr<SourceCatalogs> sources() const { return source_catalogs_->get(); }

  const config::TavroConfig& config() const { return *config_; }
  const std::shared_ptr<TenantBinding>& binding() const { return binding_; }
  const std::shared_ptr<SourceTenantColumns>& source_tenant_columns() const {
    return source_columns_;
  }
  const std::shared_ptr<LocalFunctionSet>& local_functions() const { return local_functions_; }
  ActiveSpillPool& memory_pool() { return *pool_; }
  std::uint64_t memory_limit_bytes() const { return pool_->limit(); }
  std::uint64_t batch_size() const { return batch_size_; }
  engine::Engine& engine() { return *engine_; }
  // The "file://" store: local files inside the allowed directories only.
  const std::shared_ptr<objstore::ObjectStore>& file_store() const { return file_store_; }
  const std::vector<std::string>& allowed_directories() const { return allowed_directories_; }
  const std::shared_ptr<const audit::AuditKeySource>& master_key_source() const {
    return master_key_source_;
  }
  // The object stores of [storage]: every result table is read and written
  // through this one registry.
  const std::shared_ptr<storage::StorageRegistry>& storage_registry() const {
    return storage_registry_;
  }
  // The local directory in which the engine may encode and decode the
  // store's Parquet objects: this process's own under
  // <artifact_dir>/staging (staging_area.h).
  const std::filesystem::path& staging_directory() const;

 private:
  Session() = default;

  std::shared_ptr<const audit::AuditKeySource> master_key_source_;
  std::shared_ptr<const config::TavroConfig> config_;
  std::shared_ptr<TenantBinding> binding_;
  std::shared_ptr<SourceTenantColumns> source_columns_;
  std::shared_ptr<LocalFunctionSet> local_functions_;
  // Every name registered through register_function (table functions
  // too): the system's own SQL functions, which client SQL may call.
  std::shared_ptr<LocalFunctionSet> client_functions_;
  std::shared_ptr<LocalFunctionSet> plan_functions_;
  std::shared_ptr<MutableTables> mutable_tables_;
  std::shared_ptr<SourceCatalogSlot> source_catalogs_;
  std::unique_ptr<ActiveSpillPool> pool_;
  std::uint64_t batch_size_ = 8192;
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<objstore::ObjectStore> file_store_;
  std::vector<std::string> allowed_directories_;
  std::shared_ptr<storage::StorageRegistry> storage_registry_;
  std::unique_ptr<StagingArea> staging_;
  std::mutex register_mu_;
  StatementRoadFactory road_factory_;
  std::shared_ptr<TopicServicesHandle> topic_services_;
};

// A query connection of one request. Not shared between threads at once.
class QueryConnection {
 public:
  QueryConnection(std::unique_ptr<engine::Connection> conn, std::shared_ptr<TenantBinding> binding,
                  std::uint64_t batch_size)
      : conn_(std::move(conn)), binding_(std::move(binding)), batch_size_(batch_size) {}

  // This connection's own tenant; set() takes effect at the next statement.
  TenantBinding& binding() { return *binding_; }
  const std::shared_ptr<TenantBinding>& shared_binding() const { return binding_; }

  [[nodiscard]] Status execute(std::string_view sql) { return conn_->execute(sql); }
  [[nodiscard]] Result<engine::ArrowStream> query_arrow(std::string_view sql) {
    return conn_->query_arrow(sql, batch_size_);
  }
  engine::Connection& engine_connection() { return *conn_; }

 private:
  std::unique_ptr<engine::Connection> conn_;
  std::shared_ptr<TenantBinding> binding_;
  std::uint64_t batch_size_;
};

}  // namespace tavro::db

#include "db/session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/client_text.h"
#include "db/config/config.h"
#include "db/session/client_gate.h"
#include "db/session/engine_hooks.h"
#include "db/session/mutable_catalog.h"
#include "db/session/query_function.h"
#include "db/session/staging_area.h"
#include "db/session/value_bounds.h"
#include "db/storage/storage.h"
#include "platform/objstore/object_store.h"
#include "platform/telemetry/log.h"

namespace tavro::db {
namespace {

constexpr std::string_view kTarget = "tavro::db::session";

// The local directory of the result root, when the root is local: a plain
// path or a file:// URL. Cloud and memory roots have none.
Result<std::optional<std::filesystem::path>> local_result_root(const config::TavroConfig& config) {
  std::string root =
      config.storage.result_root.value_or((config.artifact_dir / "tavro_db").string());
  std::string_view text = root;
  if (text.starts_with("file://")) {
    text.remove_prefix(7);
  } else if (text.find("://") != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.empty()) return fail(TavroError::config("the file:// root did not parse: empty path"));
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(text), ec);
  if (!ec) std::filesystem::create_directories(path, ec);
  if (!ec) path = std::filesystem::canonical(path, ec);
  if (ec) {
    return fail(TavroError::config(
        fmt::format("the file:// root did not parse: {}: {}", root, ec.message())));
  }
  return path;
}

// The tenancy a statement about to be planned on a connection with this
// binding runs for (as the tenant rule will see it).
MutableScanTenancy gate_tenancy(const TenantBinding& binding) {
  if (is_unscoped()) return {true, std::nullopt};
  return {false, current_tenant(binding)};
}

// Readies the source catalogs the statements name, for the statement's
// tenancy; without sources installed a catalog name is left to the engine.
Status prepare_source_catalogs(const std::vector<ClientStatement>& statements,
                               SourceCatalogs* sources, const TenantBinding& binding) {
  if (!sources) return {};
  std::vector<std::string> catalogs;
  for (const auto& s : statements) {
    for (const auto& c : s.catalogs) {
      if (std::find(catalogs.begin(), catalogs.end(), c) == catalogs.end()) catalogs.push_back(c);
    }
  }
  if (catalogs.empty()) return {};
  return sources->prepare(catalogs, gate_tenancy(binding));
}

}  // namespace

Result<std::shared_ptr<Session>> Session::open(
    std::shared_ptr<const audit::AuditKeySource> master_key_source,
    std::shared_ptr<const config::TavroConfig> config, std::shared_ptr<TenantBinding> binding) {
  return open(std::move(master_key_source), std::move(config), std::move(binding),
              config::MemoryInfoPaths{});
}

Result<std::shared_ptr<Session>> Session::open(
    std::shared_ptr<const audit::AuditKeySource> master_key_source,
    std::shared_ptr<const config::TavroConfig> config, std::shared_ptr<TenantBinding> binding,
    const config::MemoryInfoPaths& memory) {
  const auto& engine_config = config->engine;
  auto limit = config::resolve_memory_limit(engine_config.memory_limit, memory);
  if (!limit) return fail(limit.error());

  std::shared_ptr<Session> session(new Session());
  session->master_key_source_ = std::move(master_key_source);
  session->config_ = config;
  session->binding_ = std::move(binding);
  session->batch_size_ = engine_config.batch_size;
  // Our own operators account in this pool; the engine gets the same limit.
  session->pool_ = std::make_unique<ActiveSpillPool>(*limit);

  engine::EngineOptions options;
  options.memory_limit_bytes = *limit;
  options.threads = static_cast<std::uint32_t>(engine_config.execution_threads);
  auto engine = engine::Engine::open(options);
  if (!engine) {
    return fail(TavroError::config(
        fmt::format("failed to build the session's runtime env: {}", engine.error().display())));
  }
  session->engine_ = std::move(*engine);
  if (auto st = bound_value_size(*session->engine_, engine_config.max_value_bytes); !st)
    return fail(st.error());

  session->local_functions_ = LocalFunctionSet::make();
  session->client_functions_ = LocalFunctionSet::make();
  session->plan_functions_ = LocalFunctionSet::make();
  session->source_columns_ = SourceTenantColumns::make();
  session->mutable_tables_ = MutableTables::make();
  session->source_catalogs_ = SourceCatalogSlot::make();
  // Client SQL reaches mutable tables through the catalog's views, which
  // expand into this scan; it filters by tenant itself.
  session->client_functions_->record(std::string(mutable_scan_function_name()));
  if (auto st = install_session_hooks(*session->engine_, session->source_columns_,
                                      session->local_functions_, session->client_functions_,
                                      session->plan_functions_, session->mutable_tables_,
                                      session->source_catalogs_);
      !st) {
    return fail(st.error());
  }

  // The "file://" store and the engine's own file access reach only the
  // local result root.
  auto root = local_result_root(*config);
  if (!root) return fail(root.error());
  if (*root) session->allowed_directories_.push_back((*root)->string());
  auto store = objstore::make_local_store(objstore::LocalOptions{session->allowed_directories_});
  if (!store) {
    return fail(TavroError::config(
        fmt::format("the file:// root did not parse: {}", store.error().display())));
  }
  session->file_store_ = std::move(*store);

  // The store stages Parquet objects beside the catalog, never inside the
  // result root, whose listing would show them.
  auto staging = StagingArea::claim(config->artifact_dir / "staging");
  if (!staging) return fail(staging.error());
  session->staging_ = std::move(*staging);

  // The storage registry of [storage], which every result table uses. The
  // engine's catalog of result tables is attached by the result store that
  // opens on this session's engine.
  storage::RegistryOptions storage_options;
  auto result_root = storage::StorageUrl::parse(
      config->storage.result_root.value_or((config->artifact_dir / "tavro_db").string()));
  if (!result_root) {
    return fail(TavroError::config(
        fmt::format("the result root did not parse: {}", result_root.error().display())));
  }
  storage_options.result_root = std::move(*result_root);
  storage_options.cloud = config->storage.cloud;
  storage_options.environment = storage::process_environment();
  storage_options.local_directories = session->allowed_directories_;
  session->storage_registry_ =
      std::make_shared<storage::StorageRegistry>(std::move(storage_options));
  // No error a client is shown names the server's own directories.
  std::error_code ec;
  for (const auto& dir : session->allowed_directories_) add_server_path(dir);
  add_server_path(std::filesystem::absolute(config->artifact_dir, ec).string());
  add_server_path(session->staging_->path().string());
  if (const char* home = std::getenv("HOME")) add_server_path(home);
  {
    UnscopedSection setup;
    auto conn = session->engine_->connect();
    if (!conn) return fail(conn.error());
    if (auto st = install_mutable_catalog(*session->engine_, **conn, session->mutable_tables_); !st)
      return fail(st.error());
    // The engine also reads result objects under a cloud result root,
    // through the object-store file system and nowhere else.
    std::vector<std::string> engine_directories = session->allowed_directories_;
    if (!*root)
      engine_directories.push_back(session->storage_registry_->options().result_root->text());
    // The engine encodes and decodes the store's Parquet objects in the
    // staging directory; clients reach no file there (nor anywhere: the
    // client gate refuses every file function).
    engine_directories.push_back(session->staging_->path().string());
    // File sources reach the engine only through their own scheme, each
    // through a store of its own lent under an unguessable key.
    engine_directories.push_back(fmt::format("{}://", kSourceFileScheme));
    if (auto st = confine_local_files(**conn, engine_directories); !st) return fail(st.error());
    // Last: after this no statement changes a setting, ours or a client's.
    if (auto st = lock_engine_configuration(**conn); !st) return fail(st.error());
  }

  log::info(kTarget, "database session opened",
            {{"memory_limit_bytes", *limit},
             {"execution_threads", engine_config.execution_threads},
             {"batch_size", engine_config.batch_size},
             {"max_value_bytes", engine_config.max_value_bytes}});
  return session;
}

Session::~Session() = default;

const std::filesystem::path& Session::staging_directory() const {
  return staging_->path();
}

Result<std::unique_ptr<QueryConnection>> Session::connect(std::optional<TenantId> tenant) {
  auto conn = engine_->connect();
  if (!conn) return fail(conn.error());
  auto binding = TenantBinding::make(tenant);
  if (auto st = bind_connection(**conn, binding); !st) return fail(st.error());
  return std::make_unique<QueryConnection>(std::move(*conn), std::move(binding), batch_size_);
}

Result<std::unique_ptr<QueryConnection>> Session::connect_client(std::optional<TenantId> tenant,
                                                                 bool read_only) {
  auto conn = connect(tenant);
  if (!conn) return fail(conn.error());
  auto& engine_conn = (*conn)->engine_connection();
  if (auto st = mark_client_connection(engine_conn); !st) return fail(st.error());
  const bool road = road_factory_ != nullptr && !read_only;
  engine_conn.set_text_gate(
      [max = config_->server.limits.max_statement_bytes](std::string_view sql) -> Status {
        if (sql.size() <= max) return {};
        return fail(client_sql_refusal(
            fmt::format("the statement text is {} bytes, more than server.limits."
                        "max_statement_bytes ({}) allows; send bulk data through ingest (Flight "
                        "SQL bulk ingest) rather than in the SQL text",
                        sql.size(), max),
            "Invalid Input"));
      });
  engine_conn.set_statement_gate([functions = client_functions_, road, sources = source_catalogs_,
                                  binding = (*conn)->shared_binding()](engine::ParsedText& text) {
    auto statements = db::pass_client_statement(text, functions.get(), road);
    if (!statements) return Status(fail(std::move(statements.error())));
    return prepare_source_catalogs(*statements, sources->get().get(), *binding);
  });
  if (road) engine_conn.set_statement_road(road_factory_((*conn)->shared_binding()));
  if (road_factory_) {
    // A client's unqualified names are its result tables: `SELECT * FROM t`
    // and `SHOW TABLES` mean the tables it writes as `t`.
    if (auto st = engine_conn.use_catalog("tavro"); !st) return fail(st.error());
  }
  return conn;
}

Status Session::register_mutable_table(std::shared_ptr<const MutableTableSource> source) {
  std::string name = source->id();
  mutable_tables_->put(std::move(source));
  UnscopedSection internal;
  auto conn = engine_->connect();
  if (!conn) return fail(conn.error());
  std::lock_guard lock(register_mu_);
  return expose_mutable_table(**conn, name);
}

Status Session::unregister_mutable_table(std::string_view name) {
  mutable_tables_->remove(name);
  UnscopedSection internal;
  auto conn = engine_->connect();
  if (!conn) return fail(conn.error());
  std::lock_guard lock(register_mu_);
  return hide_mutable_table(**conn, name);
}

Status Session::check_client_statement(std::string_view sql) const {
  return db::check_client_statement(sql, client_functions_.get(), road_factory_ != nullptr);
}

Status Session::check_client_filter(std::string_view filter) const {
  return db::check_client_filter(filter, client_functions_.get());
}

Result<std::vector<arrow::RecordBatch>> Session::execute_statement(std::string_view sql,
                                                                   std::optional<TenantId> tenant) {
  auto conn = connect(tenant);
  if (!conn) return fail(std::move(conn.error()));
  auto& engine_conn = (*conn)->engine_connection();
  if (road_factory_) engine_conn.set_statement_road(road_factory_((*conn)->shared_binding()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream c_stream = stream->release();
  auto contents = arrow::import_stream(&c_stream);
  if (!contents) return fail(std::move(contents.error()));
  return std::move(contents->batches);
}

void Session::register_function(const std::optional<QueryFunction>& function) {
  if (!function) return;
  if (auto name = local_function_name(*function)) {
    const auto& aliases = std::holds_alternative<QueryFunction::Scalar>(function->value)
                              ? std::get<QueryFunction::Scalar>(function->value).aliases
                              : std::get<QueryFunction::Aggregate>(function->value).aliases;
    local_functions_->record(*name, aliases);
    client_functions_->record(*name, aliases);
  } else {
    client_functions_->record(std::get<QueryFunction::Table>(function->value).name);
  }
  std::lock_guard lock(register_mu_);
  // The engine's answer is not examined: a refused function stays
  // unregistered, its names stay in the set.
  (void)register_engine_function(*engine_, *function);
}

void Session::register_plan_function(const QueryFunction& function) {
  plan_functions_->record(std::get<QueryFunction::Table>(function.value).name);
  std::lock_guard lock(register_mu_);
  (void)register_engine_function(*engine_, function);
}

}  // namespace tavro::db

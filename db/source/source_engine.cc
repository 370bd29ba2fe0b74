// The sources' side of the query engine: the scan function that a source
// table's view expands into, the file readers it uses, the file system of
// the "tavro-source" scheme and the attached source catalogs.

#include "db/source/source_engine.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <parquet_file_metadata_cache.hpp>

#include <duckdb/catalog/catalog_entry/table_function_catalog_entry.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/database_manager.hpp>
#include <duckdb/main/extension/extension_loader.hpp>
#include <duckdb/parser/parser.hpp>
#include <duckdb/parser/statement/select_statement.hpp>
#include <duckdb/parser/tableref/subqueryref.hpp>
#include <duckdb/storage/caching_file_system.hpp>
#include <duckdb/storage/object_cache.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "base/hex.h"
#include "base/quoting.h"
#include "db/session/source_catalogs.h"
#include "db/source/remote_scan.h"
#include "db/source/source_registry.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/duckdb_access.h"
#include "platform/objstore/duckdb_file_system.h"

namespace tavro::source {
namespace {

constexpr const char* kScanFunction = "tavro_source_scan";

struct Reader {
  std::string_view format;
  const char* engine_function;
  const char* ours;
};
// The engine's readers, copied under names of our own: clients cannot name
// them (the gate knows only the engine's names, which it refuses), and a
// client plan may hold them only because a source table expanded into them.
constexpr Reader kReaders[] = {
    {"parquet", "read_parquet", "tavro_source_parquet"},
    {"csv", "read_csv", "tavro_source_csv"},
    {"json", "read_ndjson", "tavro_source_json"},
    // A JSON document: an array of records is one row per element, a
    // sequence of records one row per record.
    {"json_document", "read_json", "tavro_source_json_document"},
};

struct ScanInfo final : public duckdb::TableFunctionInfo {
  std::weak_ptr<const SourceRegistry> registry;
};

// The tenancy of the statement being bound: unscoped work, else the task's
// scope, else the connection's own tenant (none when it has no binding).
MutableScanTenancy binding_tenancy(duckdb::ClientContext& context) {
  if (db::is_unscoped()) return {true, std::nullopt};
  auto task = db::TaskTenancy::current();
  if (task.scope) return {false, *task.scope};
  auto state =
      context.registered_state->Get<engine::ConnectionTenancy>(engine::kConnectionTenancyKey);
  if (state) return {false, state->bound_tenant()};
  return {false, std::nullopt};
}

// The view's scan becomes, as the statement binds, the registry's query for
// the statement's tenancy: every scan is planned for the tenant current
// then, and an entry rebuilt since is read as rebuilt.
duckdb::unique_ptr<duckdb::TableRef> scan_replace(duckdb::ClientContext& context,
                                                  duckdb::TableFunctionBindInput& input) {
  auto& info = input.info->Cast<ScanInfo>();
  auto registry = info.registry.lock();
  std::string source = input.inputs.at(0).ToString();
  std::string table = input.inputs.at(1).ToString();
  if (!registry)
    engine::throw_tavro_error(TavroError{TavroError::NotFound{{NotFoundTarget::Source{source}}}});
  auto sql = registry->scan_sql(source, table, binding_tenancy(context));
  if (!sql) engine::throw_tavro_error(std::move(sql.error()));
  duckdb::Parser parser;
  parser.ParseQuery(*sql);
  if (parser.statements.size() != 1 ||
      parser.statements[0]->type != duckdb::StatementType::SELECT_STATEMENT) {
    engine::throw_tavro_error(TavroError::other("a source scan did not render one query"));
  }
  auto select = duckdb::unique_ptr_cast<duckdb::SQLStatement, duckdb::SelectStatement>(
      std::move(parser.statements[0]));
  return duckdb::make_uniq<duckdb::SubqueryRef>(std::move(select), table);
}

// The engine's Parquet reader as the sources use it. Every form of the
// function binds alike; this is the engine's own bind.
std::atomic<duckdb::table_function_bind_t> parquet_bind = nullptr;

// The engine keeps the first footer stored under a path and never replaces
// it: once a file is rewritten, each statement that keeps footers would
// load its footer again. Such a statement drops a kept footer that no
// longer matches its file first, so that the new one is kept.
void drop_stale_footers(duckdb::ClientContext& context, const duckdb::Value& files) {
  duckdb::Value keep;
  if (!context.TryGetCurrentSetting("parquet_metadata_cache", keep) || keep.IsNull() ||
      !keep.GetValue<bool>())
    return;
  duckdb::vector<duckdb::Value> paths;
  if (files.type().id() == duckdb::LogicalTypeId::LIST)
    paths = duckdb::ListValue::GetChildren(files);
  else
    paths.push_back(files);
  auto& cache = duckdb::ObjectCache::GetObjectCache(context);
  for (const auto& value : paths) {
    const std::string path = value.ToString();
    auto kept = cache.Get<duckdb::ParquetFileMetadataCache>(path);
    if (!kept) continue;
    auto handle = duckdb::CachingFileSystem::Get(context).OpenFile(
        duckdb::QueryContext(context), duckdb::OpenFileInfo(path),
        duckdb::FileOpenFlags::FILE_FLAGS_READ);
    if (!kept->IsValid(*handle)) cache.Delete(path);
  }
}

duckdb::unique_ptr<duckdb::FunctionData> source_parquet_bind(
    duckdb::ClientContext& context, duckdb::TableFunctionBindInput& input,
    duckdb::vector<duckdb::LogicalType>& types, duckdb::vector<std::string>& names) {
  if (!input.inputs.empty()) drop_stale_footers(context, input.inputs[0]);
  return parquet_bind.load()(context, input, types, names);
}

void scan_never(duckdb::ClientContext&, duckdb::TableFunctionInput&, duckdb::DataChunk&) {
  throw duckdb::InternalException("a source scan ran without being replaced");
}

// 128 random bits as hexadecimal: the authority of one lent store.
std::string random_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

struct SourceEngine::Impl {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<objstore::UrlStoreRegistry> stores;
  std::shared_ptr<LentTables> tables = std::make_shared<LentTables>();
  mutable std::mutex mu;
  // The attached source catalogs and the tables each shows.
  std::map<std::string, std::vector<std::string>, std::less<>> exposed;

  Status run(const std::vector<std::string>& statements) const {
    db::UnscopedSection internal;
    auto conn = engine->connect();
    if (!conn) return fail(std::move(conn.error()));
    try {
      auto& db = engine::duckdb_of(**conn);
      for (const auto& sql : statements) {
        auto result = db.Query(sql);
        if (result->HasError()) return fail(engine::from_duckdb_error(result->GetErrorObject()));
      }
      return {};
    } catch (const std::exception& e) {
      return fail(engine::from_duckdb_exception(e));
    }
  }
};

Result<std::unique_ptr<SourceEngine>> SourceEngine::install(
    std::shared_ptr<engine::Engine> engine, std::weak_ptr<const SourceRegistry> registry) {
  auto impl = std::make_unique<Impl>();
  impl->engine = engine;
  impl->stores = std::make_shared<objstore::UrlStoreRegistry>();
  if (auto st = objstore::install_scheme_file_system(*engine, impl->stores, "TavroSourceFileSystem",
                                                     std::string(db::kSourceFileScheme));
      !st) {
    return fail(TavroError::other(
        fmt::format("install the sources' file system: {}", st.error().display())));
  }
  try {
    duckdb::ExtensionLoader loader(engine::instance_of(*engine), "tavro");
    for (const auto& r : kReaders) {
      duckdb::TableFunctionSet copy = loader.GetTableFunction(r.engine_function).functions;
      copy.name = r.ours;
      for (auto& f : copy.functions) {
        f.name = r.ours;
        if (r.format != "parquet") continue;
        auto* expected = parquet_bind.load();
        if (expected != f.bind &&
            (expected || !parquet_bind.compare_exchange_strong(expected, f.bind)))
          throw std::runtime_error("the Parquet reader's forms do not bind alike");
        f.bind = source_parquet_bind;
      }
      loader.RegisterFunction(std::move(copy));
    }
    auto info = duckdb::make_shared_ptr<ScanInfo>();
    info->registry = std::move(registry);
    duckdb::TableFunction scan(
        kScanFunction, {duckdb::LogicalType::VARCHAR, duckdb::LogicalType::VARCHAR}, scan_never);
    scan.bind_replace = scan_replace;
    scan.function_info = std::move(info);
    loader.RegisterFunction(std::move(scan));
    install_remote_scan(engine::instance_of(*engine), loader, impl->tables);
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
  return std::unique_ptr<SourceEngine>(new SourceEngine(std::move(impl)));
}

SourceEngine::SourceEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceEngine::~SourceEngine() = default;

std::string SourceEngine::lend_store(std::shared_ptr<objstore::ObjectStore> store) {
  std::string key = random_key();
  impl_->stores->register_store(std::string(db::kSourceFileScheme), key, std::move(store));
  return fmt::format("{}://{}", db::kSourceFileScheme, key);
}

std::string SourceEngine::lend_table(const std::shared_ptr<const RemoteTable>& table) {
  std::string key = random_key();
  impl_->tables->add(key, table);
  return key;
}

std::string SourceEngine::reader_function(std::string_view reader) {
  for (const auto& r : kReaders) {
    if (r.format == reader) return r.ours;
  }
  return "";
}

std::string_view SourceEngine::reader_options(std::string_view reader) {
  // No compression is ever set: every file is read as the uncompressed
  // text it is, whatever its name says.
  if (reader == "csv") return ", delim = ',', quote = '\"', compression = 'none'";
  if (reader == "json") return ", compression = 'uncompressed'";
  if (reader == "json_document") return ", format = 'auto', compression = 'uncompressed'";
  return "";
}

bool SourceEngine::is_source_function(std::string_view function) {
  if (function == kRemoteScanName) return true;
  for (const auto& r : kReaders) {
    if (function == r.ours) return true;
  }
  return false;
}

Result<std::vector<SourceColumn>> SourceEngine::infer_columns(
    std::string_view reader, const std::vector<std::string>& files) const {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ", ") + quote_string_literal(f);
  std::string sql = fmt::format("DESCRIBE SELECT * FROM {}([{}]{})", reader_function(reader), list,
                                reader_options(reader));
  db::UnscopedSection internal;
  auto conn = impl_->engine->connect();
  if (!conn) return fail(std::move(conn.error()));
  try {
    auto result = engine::duckdb_of(**conn).Query(sql);
    if (result->HasError()) return fail(engine::from_duckdb_error(result->GetErrorObject()));
    std::vector<SourceColumn> columns;
    for (auto& row : *result) {
      columns.push_back({row.GetValue<std::string>(0), row.GetValue<std::string>(1)});
    }
    return columns;
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

Status SourceEngine::expose(std::string_view source_id, const std::vector<std::string>& tables) {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> statements;
  auto it = impl_->exposed.find(source_id);
  const std::string catalog = quote_ident(source_id);
  if (it == impl_->exposed.end()) {
    statements.push_back(fmt::format("ATTACH ':memory:' AS {}", catalog));
    statements.push_back(fmt::format("CREATE SCHEMA {}.public", catalog));
  } else {
    for (const auto& old : it->second) {
      if (std::find(tables.begin(), tables.end(), old) == tables.end())
        statements.push_back(
            fmt::format("DROP VIEW IF EXISTS {}", quoted_table_reference(source_id, old)));
    }
  }
  for (const auto& t : tables) {
    statements.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {}({}, {})",
                                     quoted_table_reference(source_id, t), kScanFunction,
                                     quote_string_literal(source_id), quote_string_literal(t)));
  }
  auto st = impl_->run(statements);
  // A catalog attached before a later statement failed is still ours.
  if (st || it == impl_->exposed.end()) {
    impl_->exposed[std::string(source_id)] = st ? tables : std::vector<std::string>{};
  }
  return st;
}

void SourceEngine::withdraw(std::string_view source_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->exposed.find(source_id);
  if (it == impl_->exposed.end()) return;
  if (impl_->run({fmt::format("DETACH DATABASE IF EXISTS {}", quote_ident(source_id))}))
    impl_->exposed.erase(it);
}

std::vector<std::string> SourceEngine::exposed() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->exposed) out.push_back(name);
  return out;
}

bool SourceEngine::is_engine_catalog(std::string_view name) const {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->exposed.contains(name)) return false;
  }
  if (name == "system" || name == "temp") return true;
  auto& manager = duckdb::DatabaseManager::Get(engine::instance_of(*impl_->engine));
  try {
    return manager.GetDatabase(std::string(name)) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tavro::source

#pragma once

// Internal to db/source: the sources' side of the query engine. The only
// file of this folder that includes DuckDB implements it.
//
// A source table is a view `<source>.public.<table>` over the scan function
// "tavro_source_scan"('<source>', '<table>'), which the engine replaces,
// while it binds the statement, by the query the registry gives for the
// statement's tenancy. File tables read their objects through the
// "tavro-source" URL scheme: each file source's store is lent to the engine
// under a key of its own, so no source ever reads through another's store
// or credentials, and the engine reads nothing else through that scheme.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/mutable_tables.h"
#include "platform/objstore/object_store.h"

namespace tavro::engine {
class Engine;
}

namespace tavro::objstore {
class UrlStoreRegistry;
}

namespace tavro::source {

class SourceRegistry;
struct SourceColumn;
struct RemoteTable;

class SourceEngine {
 public:
  // Installs the scan function, the file readers and the file system of
  // the "tavro-source" scheme on the engine. The registry answers the scans;
  // it outlives every statement that reads a source.
  [[nodiscard]] static Result<std::unique_ptr<SourceEngine>> install(
      std::shared_ptr<engine::Engine> engine, std::weak_ptr<const SourceRegistry> registry);
  ~SourceEngine();

  // Lends a store to the engine; the returned prefix ("tavro-source://<key>")
  // reaches it, and nothing else does.
  std::string lend_store(std::shared_ptr<objstore::ObjectStore> store);
  // Lends a remote table to the engine while the table lives; the key
  // names it to the remote scan function, and nothing else does.
  std::string lend_table(const std::shared_ptr<const RemoteTable>& table);
  // The remote scan function: kRemoteScanFunction('<key>').
  static constexpr const char* kRemoteScanFunction = "tavro_source_remote";

  // The columns the engine reads from these files with the reader of the
  // format ("parquet", "csv", "json").
  [[nodiscard]] Result<std::vector<SourceColumn>> infer_columns(
      std::string_view reader, const std::vector<std::string>& files) const;
  // The engine function that reads the format's files.
  static std::string reader_function(std::string_view reader);
  // The reader's arguments after the files (", name = value ...").
  static std::string_view reader_options(std::string_view reader);
  // Whether the engine function appears in plans only through a source.
  static bool is_source_function(std::string_view function);

  // Makes the catalog `source_id` hold exactly these tables (each a view
  // over the scan function), attaching it when needed.
  [[nodiscard]] Status expose(std::string_view source_id, const std::vector<std::string>& tables);
  // Detaches the catalog, if attached.
  void withdraw(std::string_view source_id);
  // The source catalogs attached now.
  std::vector<std::string> exposed() const;
  // Whether the engine has a catalog of this name that is not a source's.
  bool is_engine_catalog(std::string_view name) const;

  struct Impl;

 private:
  explicit SourceEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::source

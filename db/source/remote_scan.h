#pragma once

// Internal to db/source: the engine's scan of a remote database table. A
// table is lent to the engine under a random key; the scan function
// "tavro_source_remote"('<key>') reads it, sending the remote the columns
// the statement uses, the filters the remote answers exactly as the engine
// would (numbers, and on Postgres text equality; never a collation-bound
// text comparison on MySQL) and a limit right above the scan. Values reach
// Postgres only as bound parameters, MySQL only as numbers the engine
// wrote; names only quoted, the schema always written out.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/source/remote_database.h"

namespace duckdb {
class ExtensionLoader;
class DatabaseInstance;
}  // namespace duckdb

namespace tavro::source {

// The tables lent to the engine, by key; a table dropped by its source is
// no longer found.
class LentTables {
 public:
  void add(std::string key, std::weak_ptr<const RemoteTable> table);
  std::shared_ptr<const RemoteTable> find(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<const RemoteTable>, std::less<>> tables_;
};

inline constexpr const char* kRemoteScanName = "tavro_source_remote";

// Registers the scan function and its limit rule.
void install_remote_scan(duckdb::DatabaseInstance& instance, duckdb::ExtensionLoader& loader,
                         std::shared_ptr<LentTables> tables);

}  // namespace tavro::source

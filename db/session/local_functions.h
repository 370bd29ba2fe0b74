#pragma once

// Names of the SQL functions this process registered with the query engine
// itself. A plan that calls one of them must run here: it is never handed to
// an outside database by source federation.

#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

namespace tavro::db {

class LocalFunctionSet {
 public:
  static std::shared_ptr<LocalFunctionSet> make();

  // Adds the name and each alias; names are only ever added, and compared
  // byte for byte (letter case kept).
  void record(std::string_view name, std::span<const std::string> aliases = {});
  bool contains(std::string_view name) const;
  std::size_t size() const;
  std::string debug() const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace tavro::db

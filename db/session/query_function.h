#pragma once

// One SQL function to register with the session's engine. The function
// objects are the engine's own, so only code that builds engine functions
// includes this header; the session names it without including it.

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace duckdb {
class ScalarFunction;
class AggregateFunction;
class TableFunction;
}  // namespace duckdb

namespace tavro::db {

struct QueryFunction {
  struct Scalar {
    std::shared_ptr<const duckdb::ScalarFunction> function;
    std::vector<std::string> aliases;
  };
  struct Aggregate {
    std::shared_ptr<const duckdb::AggregateFunction> function;
    std::vector<std::string> aliases;
  };
  struct Table {
    std::string name;
    std::shared_ptr<const duckdb::TableFunction> function;
  };
  std::variant<Scalar, Aggregate, Table> value;
};

}  // namespace tavro::db

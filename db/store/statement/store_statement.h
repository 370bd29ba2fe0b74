#pragma once

// The statements the result store carries out itself, classified from the
// engine parser's reading of a text: a table created from a query, a table
// dropped, rows inserted, updated or deleted, or a statement the store
// refuses with its reason. Everything else passes to the engine. A refusal
// is carried as a value and raised when the statement would run, so that an
// EXPLAIN of it shows the refusal instead of failing.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/tavro_error.h"
#include "platform/engine/statement_shape.h"

namespace tavro::store {

struct CreateTableAs {
  std::string name;
  bool if_not_exists = false;
  bool or_replace = false;
  // The defining query as the engine renders it: what a replay runs.
  std::string query;
  // The tables the query reads, in pre-order; duplicates kept.
  std::vector<std::string> sources;
  auto operator<=>(const CreateTableAs&) const = default;
};

struct DropTable {
  std::string name;
  bool if_exists = false;
  auto operator<=>(const DropTable&) const = default;
};

// INSERT INTO a result table: the rows come from `rows_query`.
struct InsertRows {
  std::string name;
  std::string rows_query;
  std::vector<std::string> columns;
  auto operator<=>(const InsertRows&) const = default;
};

// UPDATE or DELETE of a result table's own rows. DELETE has no
// assignments.
struct ChangeRows {
  std::string name;
  std::string alias;
  bool is_delete = false;
  std::vector<std::pair<std::string, std::string>> assignments;
  std::string condition;
  // UPDATE ... FROM: the other tables as SQL, joined to the target by the
  // condition ("" without FROM).
  std::string from_list;
  auto operator<=>(const ChangeRows&) const = default;
};

struct RefusalReason {
  struct CreateTableWithoutQuery {
    auto operator<=>(const CreateTableWithoutQuery&) const = default;
  };
  struct QualifiedName {
    auto operator<=>(const QualifiedName&) const = default;
  };
  struct NotReplayable {
    std::string node;
    auto operator<=>(const NotReplayable&) const = default;
  };
  struct DmlBeyondTarget {
    std::string node;
    auto operator<=>(const DmlBeyondTarget&) const = default;
  };
  // A clause of the statement the store does not carry out.
  struct Unsupported {
    std::string clause;
    auto operator<=>(const Unsupported&) const = default;
  };
  // An UPDATE ... FROM the store cannot carry out, refused with the
  // engine's error kind and the text given.
  struct UpdateFrom {
    std::string kind;
    std::string text;
    auto operator<=>(const UpdateFrom&) const = default;
  };
  std::variant<CreateTableWithoutQuery, QualifiedName, NotReplayable, DmlBeyondTarget, Unsupported,
               UpdateFrom>
      value;
  auto operator<=>(const RefusalReason&) const = default;
};

struct RefusedStatement {
  // The statement's target as written (qualifiers kept).
  std::string name;
  RefusalReason reason;
  auto operator<=>(const RefusedStatement&) const = default;

  // The error the refusal stands for: a Schema error, or the engine's own
  // kind for an UPDATE ... FROM.
  TavroError into_error() const;
};

// Variants in this order; statements of different kinds order by it.
using StoreStatement =
    std::variant<CreateTableAs, DropTable, InsertRows, ChangeRows, RefusedStatement>;

// A store statement, possibly under EXPLAIN; nullopt for a statement the
// engine runs itself.
struct PlannedStatement {
  StoreStatement statement;
  bool explain = false;
  bool explain_analyze = false;
};
[[nodiscard]] std::optional<PlannedStatement> plan_store_statement(
    const engine::StatementShape& shape);

// The one line EXPLAIN prints for the statement.
std::string explain_line(const StoreStatement& statement);
// The debug rendering of the statement, as the execution line shows it.
std::string debug_text(const StoreStatement& statement);

// The name a replacement is built under until it takes over `name`:
// "<name>__replacement__<stamp>_<8 hex>", the stamp as in object stems
// with its separator in lower case, the name part shortened so the whole
// stays a valid table name.
std::string replacement_table_name(std::string_view name);

}  // namespace tavro::store

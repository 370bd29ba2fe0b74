#include "base/mutable_table_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro {

std::string MutableTableError::display() const {
  return std::visit(
      overloaded{
          [](const InvalidId& e) { return fmt::format("invalid mutable table id: {}", e.text); },
          [](const Schema& e) { return fmt::format("schema validation: {}", e.text); },
          [](const MissingPrimaryKey& e) {
            return fmt::format("primary key column not present in schema: {}", e.column);
          },
          [](const ReservedColumn& e) { return fmt::format("reserved column name: {}", e.column); },
          [](const NotFound& e) { return fmt::format("mutable table not found: {}", e.table); },
          [](const AlreadyExists& e) {
            return fmt::format("mutable table already exists: {}", e.table);
          },
          [](const NoOrderColumn&) {
            return std::string("table has no order_column declared; required by scan_after");
          },
          [](const WriteConflict& e) {
            return fmt::format(
                "mutable table {}: {} selected row(s) changed before the write; nothing was "
                "written, re-run the statement",
                e.table, e.rows);
          },
          [](const AmbiguousUpdate& e) {
            return fmt::format(
                "mutable table {}: the UPDATE gives the row at key {} more than one new value",
                e.table, e.key);
          },
          [](const Backend& e) { return fmt::format("backend: {}", e.text); },
          [](const SystemTable& e) {
            return fmt::format(
                "table {} belongs to the system; client statements may read it but not change it",
                e.table);
          },
          [](const DuplicateKey& e) {
            if (e.key.empty())
              return fmt::format(
                  "mutable table {}: a row with one of the keys written already exists", e.table);
            return fmt::format("mutable table {}: a row with key {} already exists", e.table,
                               e.key);
          },
      },
      payload());
}

std::string MutableTableError::debug() const {
  return std::visit(
      overloaded{
          [](const InvalidId& e) { return fmt::format("InvalidId({})", quote_literal(e.text)); },
          [](const Schema& e) { return fmt::format("Schema({})", quote_literal(e.text)); },
          [](const MissingPrimaryKey& e) {
            return fmt::format("MissingPrimaryKey({})", quote_literal(e.column));
          },
          [](const ReservedColumn& e) {
            return fmt::format("ReservedColumn({})", quote_literal(e.column));
          },
          [](const NotFound& e) { return fmt::format("NotFound({})", quote_literal(e.table)); },
          [](const AlreadyExists& e) {
            return fmt::format("AlreadyExists({})", quote_literal(e.table));
          },
          [](const NoOrderColumn&) { return std::string("NoOrderColumn"); },
          [](const WriteConflict& e) {
            return fmt::format("WriteConflict {{ table: {}, rows: {} }}", quote_literal(e.table),
                               e.rows);
          },
          [](const AmbiguousUpdate& e) {
            return fmt::format("AmbiguousUpdate {{ table: {}, key: {} }}", quote_literal(e.table),
                               quote_literal(e.key));
          },
          [](const Backend& e) { return fmt::format("Backend({})", quote_literal(e.text)); },
          [](const SystemTable& e) {
            return fmt::format("SystemTable({})", quote_literal(e.table));
          },
          [](const DuplicateKey& e) {
            return fmt::format("DuplicateKey {{ table: {}, key: {} }}", quote_literal(e.table),
                               quote_literal(e.key));
          },
      },
      payload());
}

}  // namespace tavro

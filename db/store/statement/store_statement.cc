#include "db/store/statement/store_statement.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "base/engine_bridge.h"
#include "base/overloaded.h"
#include "db/store/write/object_names.h"

namespace tavro::store {

using engine::StatementKind;

TavroError RefusedStatement::into_error() const {
  if (const auto* u = std::get_if<RefusalReason::UpdateFrom>(&reason.value))
    return TavroError::QueryEngine{own_engine_error(u->kind, u->text)};
  auto [expected, got] = std::visit(
      overloaded{
          [](const RefusalReason::CreateTableWithoutQuery&) {
            return std::pair<std::string, std::string>(
                "CREATE TABLE <name> AS <query>: a result table is what a query produced",
                "a column list and no query (no empty result tables)");
          },
          [](const RefusalReason::QualifiedName&) {
            return std::pair<std::string, std::string>(
                "a result table named by its bare name or as tavro.<name>", "a qualified name");
          },
          [](const RefusalReason::NotReplayable& r) {
            return std::pair<std::string, std::string>(
                "a query the engine can render back to SQL, so the table replays",
                fmt::format("a `{}` node the SQL unparser cannot render", r.node));
          },
          [](const RefusalReason::DmlBeyondTarget& r) {
            return std::pair<std::string, std::string>(
                "an UPDATE / DELETE predicate over the target table's own columns",
                fmt::format("`{}`: select the keys first, then name them in the predicate",
                            r.node));
          },
          [](const RefusalReason::Unsupported& r) {
            return std::pair<std::string, std::string>(
                "a result-table statement the store carries out", r.clause);
          },
          [](const RefusalReason::UpdateFrom&) { return std::pair<std::string, std::string>(); },
      },
      reason.value);
  return TavroError::Schema{name, "<statement>", std::move(expected), std::move(got)};
}

namespace {

RefusedStatement refused(const engine::StatementShape& shape, RefusalReason reason) {
  return RefusedStatement{shape.target.display(), std::move(reason)};
}

// Reads name a result table tavro.<name>; writes take that form as well as
// the bare name (tavro.main.<name> is the same table). Any other qualifier
// names something that is not a result table.
bool names_result_table(const engine::TableName& t) {
  if (t.catalog.empty()) return t.schema.empty() || t.schema == "tavro";
  return t.catalog == "tavro" && (t.schema.empty() || t.schema == "main");
}

RefusedStatement update_from_refused(const engine::StatementShape& s, std::string kind,
                                     std::string text) {
  return refused(s, {RefusalReason::UpdateFrom{std::move(kind), std::move(text)}});
}

// UPDATE t SET ... FROM u, ... WHERE ...: the target's rows that the
// condition joins to the other tables take values that may read those
// tables' columns; every other row is kept as it is.
StoreStatement classify_update_from(const engine::StatementShape& s) {
  if (s.returning || s.with_clause)
    return update_from_refused(s, "Not implemented",
                               "UPDATE \u2026 FROM takes only SET, FROM and WHERE");
  if (!s.target_text.empty())
    return update_from_refused(s, "Binder",
                               fmt::format("UPDATE names a table, not `{}`", s.target_text));
  if (s.tuple_assignment)
    return update_from_refused(s, "Not implemented",
                               "UPDATE assigns one column at a time, not a tuple");
  if (!s.beyond_target.empty())
    return refused(s, {RefusalReason::DmlBeyondTarget{s.beyond_target}});
  if (!s.unsupported.empty()) return refused(s, {RefusalReason::Unsupported{s.unsupported}});
  return ChangeRows{s.target.name, s.target_alias, false, s.assignments, s.condition, s.from_list};
}

StoreStatement classify(const engine::StatementShape& s) {
  if (!names_result_table(s.target)) return refused(s, {RefusalReason::QualifiedName{}});
  switch (s.kind) {
    case StatementKind::CreateTable: return refused(s, {RefusalReason::CreateTableWithoutQuery{}});
    case StatementKind::CreateTableAs:
      if (s.temporary) return refused(s, {RefusalReason::Unsupported{"CREATE TEMPORARY TABLE"}});
      if (!s.not_replayable.empty())
        return refused(s, {RefusalReason::NotReplayable{s.not_replayable}});
      return CreateTableAs{s.target.name, s.if_not_exists, s.or_replace, s.query, s.sources};
    case StatementKind::DropTable: return DropTable{s.target.name, s.if_exists};
    case StatementKind::Insert:
      if (!s.unsupported.empty()) return refused(s, {RefusalReason::Unsupported{s.unsupported}});
      return InsertRows{s.target.name, s.rows_query, s.columns};
    case StatementKind::Update:
      if (s.reads_other_tables) return classify_update_from(s);
      [[fallthrough]];
    case StatementKind::Delete:
      if (!s.beyond_target.empty())
        return refused(s, {RefusalReason::DmlBeyondTarget{s.beyond_target}});
      if (!s.unsupported.empty()) return refused(s, {RefusalReason::Unsupported{s.unsupported}});
      return ChangeRows{s.target.name, s.target_alias, s.kind == StatementKind::Delete,
                        s.assignments, s.condition,    ""};
    case StatementKind::Other: break;
  }
  return RefusedStatement{};
}

}  // namespace

std::optional<PlannedStatement> plan_store_statement(const engine::StatementShape& shape) {
  if (shape.kind == StatementKind::Other) return std::nullopt;
  return PlannedStatement{classify(shape), shape.explain, shape.explain_analyze};
}

std::string explain_line(const StoreStatement& statement) {
  return std::visit(
      overloaded{
          [](const CreateTableAs& c) { return fmt::format("CreateResultTable: name={}", c.name); },
          [](const DropTable& d) { return fmt::format("DropResultTable: name={}", d.name); },
          [](const InsertRows& i) { return fmt::format("InsertResultRows: name={}", i.name); },
          [](const ChangeRows& c) {
            return fmt::format("{}: name={}", c.is_delete ? "DeleteResultRows" : "UpdateResultRows",
                               c.name);
          },
          [](const RefusedStatement& r) {
            return fmt::format("RefusedStatement: {}", r.into_error().display());
          },
      },
      statement);
}

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

}  // namespace

std::string debug_text(const StoreStatement& statement) {
  return std::visit(
      overloaded{
          [](const CreateTableAs& c) {
            return fmt::format(
                "CreateTableAs(CreateTableAs {{ name: {}, if_not_exists: {}, or_replace: {}, "
                "query: {}, sources: {} }})",
                quoted(c.name), c.if_not_exists, c.or_replace, quoted(c.query), list(c.sources));
          },
          [](const DropTable& d) {
            return fmt::format("DropTable {{ name: {}, if_exists: {} }}", quoted(d.name),
                               d.if_exists);
          },
          [](const InsertRows& i) {
            return fmt::format("InsertRows {{ name: {}, rows_query: {}, columns: {} }}",
                               quoted(i.name), quoted(i.rows_query), list(i.columns));
          },
          [](const ChangeRows& c) {
            std::vector<std::string> set;
            for (const auto& [column, value] : c.assignments)
              set.push_back(fmt::format("{} = {}", column, value));
            if (!c.from_list.empty())
              return fmt::format(
                  "ChangeRows {{ name: {}, delete: {}, set: {}, from: {}, condition: {} }}",
                  quoted(c.name), c.is_delete, list(set), quoted(c.from_list), quoted(c.condition));
            return fmt::format("ChangeRows {{ name: {}, delete: {}, set: {}, condition: {} }}",
                               quoted(c.name), c.is_delete, list(set), quoted(c.condition));
          },
          [](const RefusedStatement& r) {
            return fmt::format("Refused(RefusedStatement {{ name: {}, reason: {} }})",
                               quoted(r.name), r.into_error().display());
          },
      },
      statement);
}

std::string replacement_table_name(std::string_view name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string stamp = stem_stamp(std::chrono::system_clock::now());
  // Table names are lower case only: the stamp's 'T' would make the name
  // one the store refuses to begin.
  for (char& c : stamp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string tail =
      fmt::format("__replacement__{}_{:08x}", stamp, static_cast<std::uint32_t>(rng()));
  // Table names are at most 63 characters: a long name gives up its end,
  // never the stamp and random part that keep replacements apart.
  constexpr std::size_t kMaxName = 63;
  const std::size_t keep = tail.size() < kMaxName ? kMaxName - tail.size() : 0;
  return std::string(name.substr(0, std::min(keep, name.size()))) + tail;
}

}  // namespace tavro::store

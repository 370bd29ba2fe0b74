#include "db/index/admitted_keys.h"

#include "db/index/source_scan.h"

#include <fmt/format.h>

#include <duckdb/parser/expression/cast_expression.hpp>
#include <duckdb/parser/expression/columnref_expression.hpp>
#include <duckdb/parser/parser.hpp>

#include "db/session/session.h"
#include "db/store/read/table_index.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {

Result<AdmittedSet> resolve_admitted_keys(const db::Session& session, engine::Connection& conn,
                                          const catalog::ResultTableRow& row,
                                          const SourceTable& source,
                                          const std::optional<std::string>& filter,
                                          std::uint64_t max_rows) {
  if (!filter) return AdmittedSet{};
  if (!row.key_column)
    return fail(TavroError::Schema{
        row.table_name, "<key_column>",
        "a recorded key column, which a filter's rows are matched to the search's by", "none"});
  if (auto allowed = session.check_client_filter(*filter); !allowed)
    return fail(std::move(allowed.error()));
  engine::ArrowStream stream;
  try {
    auto parsed = duckdb::Parser::ParseExpressionList(*filter);
    if (parsed.size() != 1)
      return fail(TavroError::other("a search filter must be exactly one expression"));
    duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> keys;
    keys.push_back(duckdb::make_uniq<duckdb::CastExpression>(
        duckdb::LogicalType::VARCHAR,
        duckdb::make_uniq<duckdb::ColumnRefExpression>(*row.key_column)));
    // One row past the bound tells a filter that admits too many rows from
    // one that admits exactly the bound.
    auto relation = source_relation(engine::duckdb_of(conn), source)
                        ->Filter(std::move(parsed[0]))
                        ->Project(std::move(keys), {"_admitted"})
                        ->Filter("_admitted IS NOT NULL")
                        ->Distinct()
                        ->Limit(static_cast<std::int64_t>(
                            std::min<std::uint64_t>(max_rows, INT64_MAX - 1) + 1));
    auto run = engine::arrow_stream_of(relation->Execute(), 65536);
    if (!run) return fail(std::move(run.error()));
    stream = std::move(*run);
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
  ArrowArrayStream raw = stream.release();
  auto reader = arrow::StreamImporter::open(&raw);
  if (!reader) return fail(std::move(reader.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto batch = reader->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) break;
    const arrow::Array keys = (*batch)->column(0);
    for (std::int64_t i = 0; i < keys.length(); ++i) ids.emplace_back(keys.bytes(i));
    if (ids.size() > max_rows)
      return fail(TavroError::Schema{
          "query", "filter",
          fmt::format("a filter that admits at most {} rows ([embedding.ann] max_admitted_rows)",
                      max_rows),
          "more rows; narrow the filter"});
  }
  return AdmittedSet(store::collect_into_shared_set(ids));
}

}  // namespace tavro::index

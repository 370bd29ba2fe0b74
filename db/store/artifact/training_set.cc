#include "db/store/artifact/training_set.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/store/artifact/reusable_table.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/statement/statement_road.h"
#include "db/store/write/result_table_sink.h"

namespace tavro::store {
namespace {

constexpr std::string_view kProjection = "<projection>";

TavroError schema_error(std::string_view table, std::string_view column, std::string_view expected,
                        std::string actual) {
  return TavroError::Schema{std::string(table), std::string(column), std::string(expected),
                            std::move(actual)};
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

MaterializationEnv training_set_env() {
  MaterializationEnv env = materialization_env_host();
  // The derivation's recorded engine version: part of its definition hash,
  // so it stays fixed across builds of this server.
  env.engine_version = "0.54.0";
  return env;
}

Status check_training_projection(std::string_view table, const std::vector<std::string>& columns) {
  if (columns.empty())
    return fail(
        schema_error(table, kProjection, "at least one projected column", "an empty projection"));
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (blank(columns[i]))
      return fail(schema_error(table, kProjection, "a non-blank column name",
                               fmt::format("a blank column name at position {}", i)));
    if (!seen.insert(columns[i]).second)
      return fail(schema_error(table, columns[i], "each projected column named once",
                               fmt::format("column '{}' projected more than once", columns[i])));
  }
  return {};
}

std::string training_set_query(std::string_view statement,
                               const std::vector<std::string>& columns) {
  std::string_view body = statement;
  while (!body.empty() &&
         (std::isspace(static_cast<unsigned char>(body.back())) || body.back() == ';'))
    body.remove_suffix(1);
  std::string select, order;
  for (const auto& c : columns) {
    if (!select.empty()) select += ", ", order += ", ";
    select += quote_ident(c);
    order += quote_ident(c) + " ASC NULLS FIRST";
  }
  // The statement stands on lines of its own: a trailing comment in it
  // cannot swallow the closing parenthesis.
  return fmt::format("SELECT {} FROM (\n{}\n) AS \"_training_set_source\" ORDER BY {}", select,
                     body, order);
}

Result<DerivedTrainingSet> derive_training_set(const std::shared_ptr<const ResultStore>& store_ptr,
                                               engine::Connection& conn,
                                               TrainingSetDerivation request) {
  const ResultStore& store = *store_ptr;
  if (auto ok = check_training_projection(request.table_name, request.columns); !ok)
    return fail(std::move(ok.error()));
  const MaterializationEnv env = training_set_env();
  auto hash = compute_definition_hash(request.descriptor, env);
  if (!hash) return fail(hash.error().to_tavro_error());

  auto matching = matching_ready_tables(store.catalog(), *hash, request.input_anchors);
  if (!matching) return fail(std::move(matching.error()));
  std::erase_if(*matching, [](const catalog::ResultTableRow& r) {
    return r.kind != catalog::ResultTableKind::TrainingSet;
  });
  auto reused = first_present_table(store.registry(), *matching);
  if (!reused) return fail(std::move(reused.error()));
  if (*reused) {
    if (auto registered = store.register_table(**reused); !registered)
      return fail(std::move(registered.error()));
    std::string name = (*reused)->table_name;
    return DerivedTrainingSet{std::move(**reused), DerivedTrainingSet::Reused{std::move(name)},
                              std::move(*hash), request.columns};
  }

  std::string description;
  engine::ArrowStream plan;
  if (auto* sql = std::get_if<DerivationSql>(&request.source)) {
    description = sql->statement;
    const std::string query = training_set_query(sql->statement, request.columns);
    // Prepared first: the wrapped text must be exactly one query that
    // returns rows, so a statement can never close the wrapper and run
    // something of its own after it.
    auto described = conn.describe(query);
    if (!described) return fail(std::move(described.error()));
    if (!described->returns_rows)
      return fail(TavroError::other(
          fmt::format("training set over '{}': the statement returns no rows", description)));
    auto rows = run_store_statement(store_ptr, conn, query);
    if (!rows) return fail(std::move(rows.error()));
    plan = std::move(*rows);
  } else {
    auto& batches = std::get<DerivationBatches>(request.source);
    description = request.table_name;
    ArrowArrayStream stream;
    if (auto exported = arrow::export_stream(batches.schema, std::move(batches.batches), &stream);
        !exported)
      return fail(std::move(exported.error()));
    plan = engine::ArrowStream(stream);
  }

  NewResultTable begin;
  begin.table_name = request.table_name;
  if (const auto* ts = std::get_if<ProducingDescriptor::TrainingSet>(&request.descriptor.value))
    begin.source_id = ts->source;
  begin.task = request.task;
  begin.kind = catalog::ResultTableKind::TrainingSet;
  auto table = store.begin_table(begin);
  if (!table) return fail(std::move(table.error()));

  auto summary = ResultTableSink(SinkShape{SinkShape::TrainingSet{request.columns, description}},
                                 store, **table, std::move(plan))
                     .finalize();
  if (!summary) {
    if (summary.error().kind() == TavroError::Kind::EmptyTrainingSet) {
      // The sink has failed the row and released its lease already.
      table->reset();
      if (auto removed = catalog::ResultRepo(store.catalog()).remove_table(request.table_name);
          !removed)
        return fail(std::move(removed.error()));
    }
    return fail(std::move(summary.error()));
  }
  auto row = store.finish_table(std::move(*table),
                                FinishInputs{request.input_anchors, request.descriptor, env},
                                static_cast<std::int64_t>(summary->rows));
  if (!row) return fail(std::move(row.error()));
  return DerivedTrainingSet{std::move(*row), DerivedTrainingSet::Built{}, std::move(*hash),
                            std::move(request.columns)};
}

}  // namespace tavro::store

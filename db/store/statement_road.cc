#include "db/store/statement_road.h"

#include "db/store/mutable_statement.h"

#include <fmt/format.h>

#include <chrono>

#include "base/overloaded.h"
#include "db/store/delete_after_cas.h"
#include "db/store/explain_rows.h"
#include "db/store/materialization_env.h"
#include "db/store/materialization_manifest.h"
#include "db/store/object_names.h"
#include "db/store/result_table_sink.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "store/statement";

TavroError engine_error(const char* type, std::string text) {
  return TavroError::QueryEngine{std::make_shared<EngineError>(type, std::move(text))};
}

// One instant for every anchor of a statement, as RFC 3339 with the fewest
// fractional digits that show it exactly.
std::string anchor_instant() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

// The failure path of a table begun by a statement: the row is failed (if
// still ours) and then removed with its objects; what cannot be removed is
// left for the reconcile pass.
void discard_failed(const ResultStore& store, std::unique_ptr<BuildingTable> table,
                    const std::string& target) {
  if (table) {
    if (auto st = table->abort(); !st) {
      log::warn(kTarget, "statement: the failed row was not this writer's to fail",
                {{"table", target}, {"outcome", st.error().display()}});
    }
    table.reset();
  }
  auto dropped = drop_result_table(store, target);
  if (!dropped && dropped.error().kind() != TavroError::Kind::RowGone) {
    log::warn(kTarget, "statement: the failed row was not discarded; reconcile reaps it",
              {{"table", target}, {"error", dropped.error().display()}});
  }
}

engine::RoadOutcome explain_outcome(const PlannedStatement& planned, std::string extra_line) {
  engine::RoadOutcome out;
  std::vector<std::optional<std::string>> types = {"logical_plan", "physical_plan"};
  std::vector<std::optional<std::string>> lines = {
      explain_line(planned.statement),
      fmt::format("StoreStatementExec: {}", debug_text(planned.statement))};
  if (!extra_line.empty()) {
    types.emplace_back("analyzed_plan");
    lines.emplace_back(std::move(extra_line));
  }
  set_explain_rows(out, types, lines);
  return out;
}

}  // namespace

Result<std::optional<PlannedStatement>> planned_statement_of(std::string_view sql) {
  auto shapes = engine::parse_statement_shapes(sql);
  if (!shapes) return fail(std::move(shapes.error()));
  std::optional<PlannedStatement> found;
  std::size_t store_statements = 0;
  for (const auto& shape : *shapes) {
    if (auto planned = plan_store_statement(shape)) {
      ++store_statements;
      found = std::move(planned);
    }
  }
  if (store_statements > 0 && shapes->size() > 1) {
    return fail(
        engine_error("Not implemented",
                     "a result-table statement runs alone: send it as a text of its own, not among "
                     "other statements"));
  }
  return found;
}

Result<catalog::ResultTableRow> settle_failed_finish(const ResultStore& store,
                                                     std::string_view name,
                                                     std::string_view object_url,
                                                     TavroError error) {
  auto row = catalog::ResultRepo(store.catalog()).find_table(name);
  if (row && *row && (*row)->status == "ready" && (*row)->parquet_path == object_url) {
    log::warn(kTarget,
              "statement: the table was published; an error after its promotion is kept "
              "as a warning",
              {{"table", std::string(name)}, {"error", error.display()}});
    return std::move(**row);
  }
  return fail(std::move(error));
}

Result<std::optional<catalog::ResultTableRow>> create_table_as(const ResultStore& store,
                                                               engine::Connection& conn,
                                                               const CreateTableAs& statement) {
  const catalog::ResultRepo repo(store.catalog());
  auto existing = repo.find_table(statement.name);
  if (!existing) return fail(std::move(existing.error()));

  std::string target = statement.name;
  std::optional<std::string> replaces;
  if (*existing) {
    if (statement.or_replace) {
      target = replacement_table_name(statement.name);
      replaces = statement.name;
    } else if (statement.if_not_exists) {
      return std::optional<catalog::ResultTableRow>{};
    } else {
      return fail(
          TavroError::catalog(fmt::format("result table '{}' already exists", statement.name)));
    }
  }

  NewResultTable request;
  request.table_name = target;
  request.source_id = statement.sources.empty() ? statement.name : statement.sources.front();
  request.kind = catalog::ResultTableKind::Statement;
  request.replaces = replaces;
  auto begun = store.begin_table(request);
  if (!begun) return fail(std::move(begun.error()));
  std::unique_ptr<BuildingTable> table = std::move(*begun);
  const std::string object_url = table->object_url().text();

  // The query runs on the caller's connection: it reads only what the
  // caller may read, and the rows stream into the table on this thread.
  auto rows = conn.query_arrow(statement.query);
  if (!rows) {
    discard_failed(store, std::move(table), target);
    return fail(std::move(rows.error()));
  }
  auto summary =
      ResultTableSink(SinkShape{SinkShape::Rows{}}, store, *table, std::move(*rows)).finalize();
  if (!summary) {
    // The sink has failed the row and reaped its objects already.
    table.reset();
    discard_failed(store, nullptr, target);
    return fail(std::move(summary.error()));
  }

  std::vector<InputAnchor> anchors;
  const std::string instant = anchor_instant();
  for (const auto& source : statement.sources)
    anchors.push_back(InputAnchor{source, instant, AnchorKind::UnpinnedAtInstant});
  ProducingDescriptor descriptor;
  descriptor.value = ProducingDescriptor::Statement{statement.query};
  auto finished = store.finish_table(
      std::move(table), FinishInputs{std::move(anchors), descriptor, materialization_env_host()},
      static_cast<std::int64_t>(summary->rows));
  if (finished) return std::optional<catalog::ResultTableRow>(std::move(*finished));

  // The promotion may have committed before the failure: then the table
  // is live (and, for OR REPLACE, the old one already gone), and removing
  // anything now would lose both.
  auto settled =
      settle_failed_finish(store, statement.name, object_url, std::move(finished.error()));
  if (!settled && target != statement.name)
    settled = settle_failed_finish(store, target, object_url, std::move(settled.error()));
  if (settled) {
    if (auto registered = store.register_table(*settled); !registered)
      log::warn(kTarget, "statement: the published table was not registered with the engine",
                {{"table", statement.name}, {"error", registered.error().display()}});
    return std::optional<catalog::ResultTableRow>(std::move(*settled));
  }
  discard_failed(store, nullptr, target);
  return fail(std::move(settled.error()));
}

Status reclaim_table_objects(const ResultStore& store, const catalog::RemovedTable& removed) {
  std::vector<std::string> urls;
  urls.push_back(removed.row.parquet_path);
  if (auto sidecar = swap_url_extension_text(removed.row.parquet_path, kMaterializationSidecar))
    urls.push_back(*sidecar);
  if (auto table_url = storage::StorageUrl::parse(removed.row.parquet_path)) {
    for (std::int64_t v : removed.versions) {
      for (auto* of : {&version_parquet_url, &version_deletes_url, &version_manifest_url}) {
        if (auto url = (*of)(*table_url, v)) urls.push_back(url->text());
      }
    }
  }
  for (const auto& index : removed.index_paths) {
    for (std::string_view ext : kSegmentSidecarFiles) {
      if (auto url = swap_url_extension_text(index, ext)) urls.push_back(*url);
    }
  }
  std::size_t failed = 0;
  std::string first_error;
  for (const auto& text : urls) {
    auto outcome = [&]() -> Status {
      auto url = storage::StorageUrl::parse(text);
      if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
      auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
      if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
      auto path = url->object_path();
      if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
      auto deleted = handle->delete_object(*path);
      if (!deleted) return fail(storage::to_tavro_error(std::move(deleted.error())));
      return {};
    }();
    if (!outcome) {
      log::warn(kTarget, "reclaim: object delete failed; left for reconcile",
                {{"table", removed.row.table_name},
                 {"object", text},
                 {"error", outcome.error().display()}});
      if (failed++ == 0) first_error = outcome.error().display();
    }
  }
  if (failed > 0) {
    return fail(TavroError::other(fmt::format("reclaim: {} object delete(s) failed for '{}': {}",
                                              failed, removed.row.table_name, first_error)));
  }
  return {};
}

Result<catalog::ResultTableRow> drop_result_table(const ResultStore& store, std::string_view name) {
  auto removed = catalog::ResultRepo(store.catalog()).remove_table(name);
  if (!removed) return fail(std::move(removed.error()));
  // The row is gone: from here on the drop is final.
  store.unregister_table(name);
  if (auto st = reclaim_table_objects(store, *removed); !st) return fail(std::move(st.error()));
  return std::move(removed->row);
}

Result<engine::RoadOutcome> run_planned_statement(const ResultStore& store,
                                                  engine::Connection& conn,
                                                  const PlannedStatement& planned) {
  if (planned.explain && !planned.explain_analyze) return explain_outcome(planned, "");
  engine::RoadOutcome outcome;
  Status ran = std::visit(
      overloaded{
          [&](const CreateTableAs& c) -> Status {
            auto row = create_table_as(store, conn, c);
            if (!row) return fail(std::move(row.error()));
            outcome.changed = *row ? (*row)->row_count : 0;
            return {};
          },
          [&](const DropTable& d) -> Status {
            auto row = drop_result_table(store, d.name);
            if (!row && !(d.if_exists && row.error().kind() == TavroError::Kind::RowGone))
              return fail(std::move(row.error()));
            return {};
          },
          [&](const InsertRows& i) -> Status {
            auto n = insert_rows(store, conn, i);
            if (!n) return fail(std::move(n.error()));
            outcome.changed = *n;
            return {};
          },
          [&](const ChangeRows& c) -> Status {
            auto n = change_rows(store, conn, c);
            if (!n) return fail(std::move(n.error()));
            outcome.changed = *n;
            return {};
          },
          [&](const RefusedStatement& r) -> Status { return fail(r.into_error()); },
      },
      planned.statement);
  if (!ran) return fail(std::move(ran.error()));
  if (planned.explain_analyze)
    return explain_outcome(planned, fmt::format("rows_changed={}", outcome.changed));
  return outcome;
}

Result<engine::ArrowStream> run_store_statement(const std::shared_ptr<const ResultStore>& store,
                                                engine::Connection& conn, std::string_view sql) {
  auto planned = planned_statement_of(sql);
  if (!planned) return fail(std::move(planned.error()));
  if (!*planned) return conn.query_arrow(sql);
  if (!store) {
    return fail(TavroError::config(
        "this session carries no result store: a CREATE TABLE … AS / DROP TABLE needs one "
        "installed"));
  }
  auto outcome = run_planned_statement(*store, conn, **planned);
  if (!outcome) return fail(std::move(outcome.error()));
  ArrowArrayStream out;
  auto schema = outcome->schema ? outcome->schema : arrow::schema({});
  if (auto st = arrow::export_stream(std::move(schema), std::move(outcome->rows), &out); !st)
    return fail(st.error());
  return engine::ArrowStream(out);
}

bool StoreStatementRoad::claims(std::string_view sql) {
  if (mutable_tables_ && targets_mutable_table(sql)) return true;
  // A text that does not parse is the engine's to report. A text holding a
  // store statement among others is claimed, so that the road refuses it
  // whole and the engine never sees any part of it.
  auto shapes = engine::parse_statement_shapes(sql);
  if (!shapes) return false;
  for (const auto& shape : *shapes) {
    if (shape.kind != engine::StatementKind::Other) return true;
  }
  return false;
}

Result<engine::StatementDescription> StoreStatementRoad::describe(std::string_view sql) {
  if (mutable_tables_ && targets_mutable_table(sql)) return describe_mutable_statement(sql);
  auto planned = planned_statement_of(sql);
  if (!planned) return fail(std::move(planned.error()));
  engine::StatementDescription out;
  out.parameter_schema = arrow::schema({});
  if (*planned && (*planned)->explain) {
    out.result_schema = explain_outcome(**planned, "").schema;
  } else {
    out.result_schema = arrow::schema({});
    out.returns_rows = false;
  }
  return out;
}

Result<engine::RoadOutcome> StoreStatementRoad::run(engine::Connection& conn,
                                                    std::string_view sql) {
  if (mutable_tables_ && targets_mutable_table(sql)) {
    auto task = db::TaskTenancy::current();
    auto tenant = task.scope ? *task.scope : (binding_ ? binding_->get() : std::nullopt);
    auto done = run_mutable_statement(*mutable_tables_, conn, tenant, sql);
    if (!done) return fail(std::move(done.error()));
    return mutable_road_outcome(*done);
  }
  auto planned = planned_statement_of(sql);
  if (!planned) return fail(std::move(planned.error()));
  if (!*planned)
    return fail(
        TavroError::other("the statement road was handed a text it does not "
                          "carry out"));
  // The statement runs for the connection's tenant unless the task runs
  // in a tenant scope of its own.
  std::optional<db::TenantScope> scope;
  if (!db::TaskTenancy::current().scope) scope.emplace(binding_ ? binding_->get() : std::nullopt);
  return run_planned_statement(*store_, conn, **planned);
}

}  // namespace tavro::store

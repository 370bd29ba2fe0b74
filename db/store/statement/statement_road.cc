#include "db/store/statement/statement_road.h"
#include "base/engine_bridge.h"

#include "db/mutable/mutable_statement.h"

#include <fmt/format.h>

#include <chrono>

#include "base/overloaded.h"
#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/repo/row_guards.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/statement/explain_rows.h"
#include "db/store/statement/held_name.h"
#include "db/store/statement/row_ingest.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/object_names.h"
#include "db/store/write/result_table_sink.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "store/statement";

TavroError engine_error(const char* type, std::string text) {
  return TavroError::QueryEngine{own_engine_error(type, std::move(text))};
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

Result<engine::RoadOutcome> no_parameters() {
  return fail(engine_error("Not implemented",
                           "a result-table statement other than INSERT takes no parameters: "
                           "write its values into the text"));
}

TavroError table_exists(std::string_view name) {
  return TavroError::name_taken(fmt::format("result table '{}' already exists", name));
}

// A failed insert of the table's row under a name that is taken: another
// writer (perhaps of another tenant) took it since the name was checked.
bool lost_name_race(const TavroError& error) {
  const auto* backend = error.as<TavroError::BackendDriver>();
  return backend && backend->error.is<BackendError::Constraint>();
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

Result<std::optional<PlannedStatement>> planned_statement_of(
    const std::vector<engine::StatementShape>& shapes) {
  std::optional<PlannedStatement> found;
  std::size_t store_statements = 0;
  for (const auto& shape : shapes) {
    if (auto planned = plan_store_statement(shape)) {
      ++store_statements;
      found = std::move(planned);
    }
  }
  if (store_statements > 0 && shapes.size() > 1) {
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

Result<catalog::ResultTableRow> build_table(
    const ResultStore& store, std::string_view name, std::optional<std::string> replaces,
    std::string_view source_id, const std::function<Result<engine::ArrowStream>()>& rows,
    const std::function<FinishInputs()>& finish) {
  const std::string target = replaces ? replacement_table_name(name) : std::string(name);
  NewResultTable request;
  request.table_name = target;
  request.source_id = std::string(source_id);
  request.kind = catalog::ResultTableKind::Statement;
  request.replaces = std::move(replaces);
  auto begun = store.begin_table(request);
  if (!begun && lost_name_race(begun.error())) return fail(table_exists(name));
  if (!begun) return fail(std::move(begun.error()));
  std::unique_ptr<BuildingTable> table = std::move(*begun);
  const std::string object_url = table->object_url().text();

  auto stream = rows();
  if (!stream) {
    discard_failed(store, std::move(table), target);
    return fail(std::move(stream.error()));
  }
  // Written as pieces of the store's fragment size, so that a change of a
  // few rows later rewrites only the pieces holding them.
  auto summary = ResultTableSink(SinkShape{SinkShape::Rows{store.table_fragment_rows()}}, store,
                                 *table, std::move(*stream))
                     .finalize();
  if (!summary) {
    // The sink has failed the row and reaped its objects already.
    table.reset();
    discard_failed(store, nullptr, target);
    return fail(std::move(summary.error()));
  }
  FinishInputs inputs = finish();
  inputs.fragments = std::move(summary->fragments);
  auto finished = store.finish_table(std::move(table), std::move(inputs),
                                     static_cast<std::int64_t>(summary->rows));
  if (finished) return std::move(*finished);

  // The promotion may have committed before the failure: then the table
  // is live (and, for a replacement, the old one already gone), and
  // removing anything now would lose both.
  auto settled = settle_failed_finish(store, name, object_url, std::move(finished.error()));
  if (!settled && target != name)
    settled = settle_failed_finish(store, target, object_url, std::move(settled.error()));
  if (settled) {
    if (auto registered = store.register_table(*settled); !registered)
      log::warn(kTarget, "statement: the published table was not registered with the engine",
                {{"table", std::string(name)}, {"error", registered.error().display()}});
    return std::move(*settled);
  }
  discard_failed(store, nullptr, target);
  return fail(std::move(settled.error()));
}

Result<std::optional<catalog::ResultTableRow>> create_table_as(const ResultStore& store,
                                                               engine::Connection& conn,
                                                               const CreateTableAs& statement,
                                                               const engine::RunOptions& options) {
  const catalog::ResultRepo repo(store.catalog());
  auto existing = repo.find_table(statement.name);
  if (!existing) return fail(std::move(existing.error()));

  std::optional<std::string> replaces;
  // A name a writer's lease holds answers the same to every statement.
  if (*existing && holds_name(**existing)) return fail(held_name_error(**existing));
  if (*existing && statement.or_replace &&
      catalog::tenant_differs(catalog::effective_tenant(store.catalog().current_tenant()),
                              (*existing)->tenant_id)) {
    // A table the caller may read but not remove (a shared one) is refused
    // before anything is written: the replacement would only be refused at
    // its promotion, leaving its row and objects behind.
    return fail(TavroError::TenantMismatch{statement.name});
  }
  if (*existing) {
    if (statement.or_replace) {
      replaces = statement.name;
    } else if (statement.if_not_exists) {
      return std::optional<catalog::ResultTableRow>{};
    } else {
      return fail(table_exists(statement.name));
    }
  } else {
    // Table names are one name space across tenants: a name another tenant
    // holds is taken, although this caller cannot see its table (and IF NOT
    // EXISTS would report a table the caller cannot read as created).
    auto held = db::run_unscoped([&] { return repo.find_table(statement.name); });
    if (!held) return fail(std::move(held.error()));
    if (*held) return fail(table_exists(statement.name));
  }

  // The query runs on the caller's connection: it reads only what the
  // caller may read, and the rows stream into the table on this thread,
  // which a stop request ends at the next batch.
  auto rows = [&]() -> Result<engine::ArrowStream> {
    auto stream = conn.query_arrow(statement.query);
    if (!stream) return fail(std::move(stream.error()));
    return engine::watch_stream(std::move(*stream), options);
  };
  // A query that computes before its first row (an aggregate, a sort) is
  // stopped by interrupting it; once rows flow, the stream's own check
  // stops the run at the next batch.
  std::stop_callback interrupt(options.stop, [&conn] { conn.interrupt(); });
  // The models the query runs, found (and loaded) before anything is
  // written: a model that cannot load fails the statement with nothing left
  // behind.
  MaterializationEnv env = materialization_env_host();
  if (auto provider = store.environment_provider()) {
    auto resolved = provider->resolve(conn, statement.query);
    if (!resolved) return fail(std::move(resolved.error()));
    env = std::move(*resolved);
  }
  auto finish = [&] {
    std::vector<InputAnchor> anchors;
    const std::string instant = anchor_instant();
    for (const auto& source : statement.sources)
      anchors.push_back(InputAnchor{source, instant, AnchorKind::UnpinnedAtInstant});
    ProducingDescriptor descriptor;
    descriptor.value = ProducingDescriptor::Statement{statement.query};
    return FinishInputs{std::move(anchors), descriptor, env};
  };
  auto built = build_table(store, statement.name, std::move(replaces),
                           statement.sources.empty() ? statement.name : statement.sources.front(),
                           rows, finish);
  if (!built) return fail(std::move(built.error()));
  return std::optional<catalog::ResultTableRow>(std::move(*built));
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
  // A table removed before it was ready may have lost its writer mid-upload.
  if (removed.row.status != "ready") {
    if (auto table_url = storage::StorageUrl::parse(removed.row.parquet_path)) {
      auto staged =
          delete_staging_files(StoreObjects{store.root_text(), store.registry(), store.catalog()},
                               *table_url, removed.row.table_name);
      if (!staged || !staged->failed.empty()) {
        if (failed++ == 0)
          first_error = staged ? "a staging file delete failed" : staged.error().display();
      }
    }
  }
  if (failed > 0) {
    return fail(TavroError::other(fmt::format("reclaim: {} object delete(s) failed for '{}': {}",
                                              failed, removed.row.table_name, first_error)));
  }
  return {};
}

Result<catalog::ResultTableRow> drop_result_table(const ResultStore& store, std::string_view name) {
  const catalog::ResultRepo repo(store.catalog());
  auto removed = repo.remove_table(name);
  if (!removed) {
    // A building row that a live lease keeps: answered as every statement
    // on a held name is.
    if (const auto* cas = removed.error().as<TavroError::CasFailed>();
        cas && cas->status == "building") {
      if (auto row = repo.find_table(name); row && *row && holds_name(**row))
        return fail(held_name_error(**row));
    }
    return fail(std::move(removed.error()));
  }
  // The row is gone: from here on the drop is final.
  store.unregister_table(name);
  if (auto st = reclaim_table_objects(store, *removed); !st) return fail(std::move(st.error()));
  return std::move(removed->row);
}

Result<engine::RoadOutcome> run_planned_statement(const ResultStore& store,
                                                  engine::Connection& conn,
                                                  const PlannedStatement& planned,
                                                  const engine::RunOptions& options,
                                                  const arrow::RecordBatch* parameters) {
  if (planned.explain && !planned.explain_analyze) return explain_outcome(planned, "");
  if (parameters && !std::holds_alternative<InsertRows>(planned.statement)) return no_parameters();
  engine::RoadOutcome outcome;
  outcome.counted = !std::holds_alternative<DropTable>(planned.statement);
  Status ran = std::visit(
      overloaded{
          [&](const CreateTableAs& c) -> Status {
            auto row = create_table_as(store, conn, c, options);
            if (!row) return fail(std::move(row.error()));
            outcome.changed = *row ? (*row)->row_count : 0;
            return {};
          },
          [&](const DropTable& d) -> Status {
            auto row = drop_result_table(store, d.name);
            // Another tenant's table is, to this caller, no table: the same
            // answer as a name nobody holds.
            if (!row && row.error().kind() == TavroError::Kind::TenantMismatch) {
              auto visible = catalog::ResultRepo(store.catalog()).find_table(d.name);
              if (visible && !*visible) row = fail(TavroError::RowGone{d.name});
            }
            if (!row && !(d.if_exists && row.error().kind() == TavroError::Kind::RowGone))
              return fail(std::move(row.error()));
            return {};
          },
          [&](const InsertRows& i) -> Status {
            auto n = parameters ? insert_parameter_rows(store, conn, i, *parameters)
                                : insert_rows(store, conn, i);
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
  auto shapes = engine::parse_statement_shapes(sql);
  if (!shapes) return fail(std::move(shapes.error()));
  auto planned = planned_statement_of(*shapes);
  if (!planned) return fail(std::move(planned.error()));
  if (!*planned) return conn.query_arrow(sql);
  if (!store) {
    return fail(TavroError::config(
        "this session carries no result store: a CREATE TABLE … AS / DROP TABLE needs one "
        "installed"));
  }
  auto outcome = run_planned_statement(*store, conn, **planned, {}, nullptr);
  if (!outcome) return fail(std::move(outcome.error()));
  ArrowArrayStream out;
  auto schema = outcome->schema ? outcome->schema : arrow::schema({});
  if (auto st = arrow::export_stream(std::move(schema), std::move(outcome->rows), &out); !st)
    return fail(st.error());
  return engine::ArrowStream(out);
}

bool StoreStatementRoad::claims(const engine::ParsedText& text) {
  if (mutable_tables_ && targets_mutable_table(text)) return true;
  // REPLACE is carried out on mutable tables only; on any other table it
  // is the engine's to refuse. A text holding a store statement among
  // others is claimed, so that the road refuses it whole and the engine
  // never sees any part of it.
  if (text.replace_into()) return false;
  for (const auto& shape : text.shapes()) {
    if (shape.kind != engine::StatementKind::Other) return true;
  }
  return false;
}

Result<engine::StatementDescription> StoreStatementRoad::describe(const engine::ParsedText& text) {
  if (mutable_tables_ && targets_mutable_table(text)) return describe_mutable_statement(text);
  auto planned = planned_statement_of(text.shapes());
  if (!planned) return fail(std::move(planned.error()));
  engine::StatementDescription out;
  out.parameter_schema = arrow::schema({});
  if (*planned && (*planned)->explain) {
    out.result_schema = explain_outcome(**planned, "").schema;
  } else if (*planned && std::holds_alternative<DropTable>((*planned)->statement)) {
    out.result_schema = arrow::schema({});
    out.returns_rows = false;
  } else {
    out.result_schema = arrow::schema({arrow::field("Count", arrow::int64(), false)});
    out.returns_rows = false;
  }
  return out;
}

Result<engine::RoadOutcome> StoreStatementRoad::run(engine::Connection& conn,
                                                    const engine::ParsedText& text,
                                                    const arrow::RecordBatch* parameters,
                                                    const engine::RunOptions& options) {
  const bool on_mutable = mutable_tables_ && targets_mutable_table(text);
  if (on_mutable) {
    if (parameters) return no_parameters();
    auto task = db::TaskTenancy::current();
    auto tenant = task.scope ? *task.scope : (binding_ ? binding_->get() : std::nullopt);
    auto done = run_mutable_statement(*mutable_tables_, conn, tenant, text);
    if (!done) return fail(std::move(done.error()));
    auto outcome = mutable_road_outcome(*done);
    outcome.counted = !outcome.schema;
    return outcome;
  }
  auto planned = planned_statement_of(text.shapes());
  if (!planned) return fail(std::move(planned.error()));
  if (!*planned)
    return fail(
        TavroError::other("the statement road was handed a text it does not "
                          "carry out"));
  // The statement runs for the connection's tenant unless the task runs
  // in a tenant scope of its own.
  std::optional<db::TenantScope> scope;
  if (!db::TaskTenancy::current().scope) scope.emplace(binding_ ? binding_->get() : std::nullopt);
  return run_planned_statement(*store_, conn, **planned, options, parameters);
}

Result<std::int64_t> StoreStatementRoad::ingest(engine::Connection& conn,
                                                const engine::IngestRequest& request,
                                                engine::ArrowStream rows,
                                                const engine::RunOptions& options) {
  std::optional<db::TenantScope> scope;
  if (!db::TaskTenancy::current().scope) scope.emplace(binding_ ? binding_->get() : std::nullopt);
  return ingest_rows(*store_, conn, request, std::move(rows), options);
}

}  // namespace tavro::store

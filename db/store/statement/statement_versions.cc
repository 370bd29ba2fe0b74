// INSERT, UPDATE and DELETE of a result table: each publishes one new
// version of the table. The version lists the fragments of the version it
// builds on (the table's own object for a table without versions), plus a
// fragment of its own with the rows it adds; rows it removes or replaces
// are recorded in the version's deletion mask by their `_row_id`, dead
// through the parent version, so an updated row written again in the new
// fragment stays visible. A table without `_row_id` has no way to name a
// row: its UPDATE and DELETE write again the fragments that hold a matched
// row, whole and after the change, as one fragment of the version, which
// lists every other fragment as it is (so their objects are shared, never
// copied). The rows are computed by queries on the caller's connection, so
// they read only what the caller may read; a rewrite carries the rows the
// caller cannot see into the new fragment unchanged, read across all
// tenants by a query of the store's own.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/engine_bridge.h"
#include "base/quoting.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/parquet.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/read/result_catalog.h"
#include "db/store/read/result_schema.h"
#include "db/store/statement/change_retry.h"
#include "db/store/statement/statement_road.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_publish.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kRowId = "_row_id";

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

TavroError statement_error(std::string text) {
  return TavroError::QueryEngine{own_engine_error("Invalid Input", std::move(text))};
}

// Every batch of a query the caller's connection runs.
Result<arrow::StreamContents> collect(engine::Connection& conn, const std::string& sql) {
  auto stream = conn.query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream s = stream->release();
  return arrow::import_stream(&s);
}

struct Column {
  std::string name;
  std::string type;
};

// The columns of a query as the engine describes them.
Result<std::vector<Column>> describe_columns(engine::Connection& conn, const std::string& query) {
  auto described = collect(conn, "DESCRIBE " + query);
  if (!described) return fail(std::move(described.error()));
  std::vector<Column> out;
  for (const auto& b : described->batches) {
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      out.push_back({std::string(b.column(0).bytes(i)), std::string(b.column(1).bytes(i))});
  }
  return out;
}

// A value in its column's type. The vectors of an embedding table have
// exactly the table's width: a list of another length is refused, never
// stored beside the others.
std::string typed(const std::string& value, const Column& column,
                  const catalog::ResultTableRow& row) {
  if (column.name == "vector" && row.dimensions && *row.dimensions > 0)
    return fmt::format("CAST(CAST({} AS FLOAT[{}]) AS {})", value, *row.dimensions, column.type);
  return fmt::format("CAST({} AS {})", value, column.type);
}

// What one statement changes: the query of the rows it adds and the query
// of the `_row_id`s it removes (either may be absent).
struct RowChange {
  std::optional<std::string> added;
  std::optional<std::string> removed;
  std::string statement;
  // The rows `added` yields are the whole table after the change: the new
  // version lists them alone, and `changed` is the statement's count.
  bool replaces_all = false;
  std::int64_t changed = 0;
  // Where `added` runs when not on the caller's connection.
  engine::Connection* added_on = nullptr;
  // With replaces_all or rewritten: the rows the rewrite covers that the
  // caller cannot see, which the new version keeps as they are. Our own
  // text, run across tenants.
  std::optional<std::string> unseen = std::nullopt;
  // The places, in the list of version `on_version`, of the fragments whose
  // rows after the change `added` yields: the new version lists its own
  // fragment in their stead and every other fragment as it is. `dropped`
  // rows leave the table; `changed` is the statement's count.
  std::optional<std::vector<std::size_t>> rewritten = std::nullopt;
  std::uint64_t dropped = 0;
  // With rewritten or replaces_all: the rows were read from the engine's
  // view of version `on_version` (none: the table before its first
  // version), which the new version must build on.
  std::optional<std::int64_t> on_version = std::nullopt;
};

struct VersionOutcome {
  std::int64_t changed = 0;
};

// The index segment of the rows a version adds to an embedding table,
// built from the version's own fragment: the parent's segments stay valid
// under the version's mask, and the added rows (an UPDATE's new copies
// included) are found in this one. None when the table has no index or the
// version adds no row.
Result<std::optional<std::int64_t>> index_added_rows(const ResultStore& store,
                                                     const BuildingVersion& version,
                                                     const catalog::ResultTableRow& row,
                                                     const storage::StorageUrl& fragment) {
  if (!store.index_build() || !row.dimensions || *row.dimensions <= 0) return std::nullopt;
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), fragment);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto batches = storage::read_parquet_table(store.parquet(), *handle);
  if (!batches) return fail(storage::to_tavro_error(std::move(batches.error())));
  SegmentRows rows;
  for (const auto& batch : *batches) {
    const arrow::Array ids = batch.column_by_name(std::string(kRowId));
    const arrow::Array vectors = batch.column_by_name("vector");
    if (!ids || ids.type()->id() != arrow::TypeId::Utf8) continue;
    if (!vectors || vectors.type()->id() != arrow::TypeId::FixedSizeList) continue;
    const arrow::Array items = vectors.child(0);
    if (items.type()->id() != arrow::TypeId::Float32) continue;
    for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
      if (ids.is_null(i)) continue;
      auto [begin, end] = vectors.list_range(i);
      const float* v = items.values<float>();
      rows.row_ids.emplace_back(ids.bytes(i));
      rows.vectors.emplace_back(v + begin, v + end);
    }
  }
  if (rows.row_ids.empty()) return std::nullopt;
  auto built = store.index_build()(std::move(rows), static_cast<std::uint64_t>(*row.dimensions),
                                   store.ann(), version.storage_precision());
  if (!built) return fail(std::move(built.error()));
  auto id = append_segment_for_version(version, *built);
  if (!id) return fail(std::move(id.error()));
  return *id;
}

// Fails with ParentMoved unless the engine's entry for the table reads
// `version`: the places of fragments a rewrite names are those of the
// version the engine scanned, which must be the version the rewrite builds
// on. With `revalidate`, the entry is first brought up to the catalog's
// current version.
Status engine_reads_version(const ResultStore& store, const std::string& table,
                            std::optional<std::int64_t> version, bool revalidate) {
  const std::string key = result_table_key(table);
  auto entry = db::run_unscoped([&]() -> Result<std::optional<ResultTableEntry>> {
    if (revalidate) return store.result_tables().resolve(key);
    return store.result_tables().lookup(key);
  });
  if (!entry) return fail(std::move(entry.error()));
  const std::optional<std::int64_t> read =
      *entry && (*entry)->location ? (*entry)->location->current_version : std::nullopt;
  if (read != version) return fail(TavroError::ParentMoved{table, version, read});
  return {};
}

Result<VersionOutcome> publish_change(const ResultStore& store, engine::Connection& conn,
                                      const catalog::ResultTableRow& row, const RowChange& change) {
  auto current = store.load_current_manifest(row);
  if (!current) return fail(std::move(current.error()));
  std::vector<FragmentRef> fragments;
  std::vector<SegmentRef> segments;
  std::shared_ptr<const DeletionMaskSet> parent_mask;
  std::uint64_t live_rows = static_cast<std::uint64_t>(std::max(row.row_count, 0));
  if (change.replaces_all) {
    live_rows = 0;
  } else if (const auto* versioned = std::get_if<CurrentTable::Versioned>(&current->state)) {
    fragments = versioned->manifest->fragments;
    if (change.rewritten) {
      // The places name fragments of the version the statement read; on
      // any other the statement is run again.
      if (versioned->version != change.on_version)
        return fail(TavroError::ParentMoved{row.table_name, change.on_version, versioned->version});
      std::vector<FragmentRef> kept;
      for (std::size_t i = 0; i < fragments.size(); ++i)
        if (std::find(change.rewritten->begin(), change.rewritten->end(), i) ==
            change.rewritten->end())
          kept.push_back(std::move(fragments[i]));
      fragments = std::move(kept);
    }
    segments = versioned->manifest->segments;
    live_rows = versioned->manifest->live_rows;
    auto mask = store.load_version_masks(row.table_name, *versioned->manifest);
    if (!mask) return fail(std::move(mask.error()));
    parent_mask = std::move(*mask);
  } else {
    if (change.rewritten)
      return fail(TavroError::ParentMoved{row.table_name, change.on_version, std::nullopt});
    // The table's own object is the fragment every later version starts
    // from. It ranks -1, before any version, so a later mask can hide its
    // rows.
    const auto& unversioned = std::get<CurrentTable::Unversioned>(current->state);
    fragments.push_back(FragmentRef{row.parquet_path, -1,
                                    static_cast<std::uint64_t>(std::max(row.row_count, 0)),
                                    unversioned.digest});
    // Its index segments rank with it, so the same mask hides their rows.
    auto own = store.resolve_segments(row.table_name, std::nullopt);
    if (!own) return fail(std::move(own.error()));
    for (const auto& seg : own->segments) segments.push_back(SegmentRef{seg.segment_id, -1});
    // A version hiding the object's rows marks them dead through its
    // parent's rank, one below its own number; number 0 would need -1,
    // which no mask may hold.
    if (change.removed) {
      const catalog::RowTenantScope scope =
          catalog::effective_tenant(store.catalog().current_tenant());
      if (auto st = catalog::VersionRepo(store.catalog()).pass_version_zero(row.table_name, scope);
          !st)
        return fail(std::move(st.error()));
    }
  }

  auto begun = store.begin_version(row);
  if (!begun) return fail(std::move(begun.error()));
  std::unique_ptr<BuildingVersion> version = std::move(*begun);
  const std::int64_t number = version->version();
  auto abandon = [&](TavroError error) -> Result<VersionOutcome> {
    if (auto st = version->abort(); !st)
      log::warn("store/statement", "statement: the unpublished version was not aborted",
                {{"table", row.table_name}, {"error", st.error().display()}});
    return fail(std::move(error));
  };
  const bool reads_whole = change.rewritten || change.replaces_all;
  if (reads_whole && version->parent() != change.on_version)
    return abandon(TavroError::ParentMoved{row.table_name, change.on_version, version->parent()});

  DeletionMaskSet mask;
  if (parent_mask)
    for (const auto& [id, through] : *parent_mask) mask.record(id, through);
  std::uint64_t removed = 0;
  if (change.removed && !change.replaces_all) {
    auto ids = collect(conn, *change.removed);
    if (!ids) return abandon(std::move(ids.error()));
    for (const auto& b : ids->batches) {
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        if (b.column(0).is_null(i)) continue;
        // Dead in every fragment up to the parent; a copy this version
        // writes again stays visible.
        mask.record(b.column(0).bytes(i), number - 1);
        ++removed;
      }
    }
  }

  std::uint64_t added = 0;
  if (change.added) {
    auto url = version_parquet_url(storage::StorageUrl::parse(row.parquet_path).value(), number);
    if (!url) return abandon(std::move(url.error()));
    // One stream at a time: a query on the connection ends the one before.
    std::unique_ptr<storage::StorageWriter> writer;
    arrow::SchemaPtr schema;
    auto write_rows = [&](engine::Connection& on, const std::string& sql) -> Status {
      auto stream = on.query_arrow(sql);
      if (!stream) return fail(std::move(stream.error()));
      ArrowArrayStream s = stream->release();
      auto rows = arrow::StreamImporter::open(&s);
      if (!rows) return fail(std::move(rows.error()));
      if (!writer) {
        schema = rows->schema();
        auto opened = store.open_parquet_writer(*url, schema);
        if (!opened) return fail(std::move(opened.error()));
        writer = std::move(*opened);
      }
      for (;;) {
        auto batch = rows->next();
        if (!batch) return fail(std::move(batch.error()));
        if (!*batch) break;
        // The same columns whichever query gave them; only the schema's
        // annotations may differ between two queries.
        auto same =
            (*batch)->schema()->equals(*schema)
                ? Result<arrow::RecordBatch>(std::move(**batch))
                : arrow::RecordBatch::make(schema, (*batch)->columns(), (*batch)->num_rows());
        if (!same) return fail(std::move(same.error()));
        if (auto w = writer->write(*same); !w)
          return fail(storage::to_tavro_error(std::move(w.error())));
      }
      return {};
    };
    if (change.unseen) {
      if (auto st = db::run_unscoped([&] { return write_rows(conn, *change.unseen); }); !st)
        return abandon(std::move(st.error()));
    }
    if (auto st = write_rows(change.added_on ? *change.added_on : conn, *change.added); !st)
      return abandon(std::move(st.error()));
    auto closed = writer->close();
    if (!closed) return abandon(storage::to_tavro_error(std::move(closed.error())));
    if (reads_whole) {
      if (auto st = engine_reads_version(store, row.table_name, change.on_version, false); !st)
        return abandon(std::move(st.error()));
    }
    added = *closed;
    if (auto indexed = index_added_rows(store, *version, row, *url); !indexed)
      return abandon(std::move(indexed.error()));
    else if (*indexed)
      segments.push_back(SegmentRef{**indexed, number});
    auto written = written_fragment(store, *url, number, added);
    if (!written) return abandon(std::move(written.error()));
    fragments.push_back(std::move(*written));
  }

  if (!mask.empty()) {
    if (auto ref = write_version_deletes(*version, store.parquet(), mask); !ref)
      return abandon(std::move(ref.error()));
  }
  VersionContents contents;
  contents.delta =
      VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{change.statement}}, {}};
  contents.fragments = std::move(fragments);
  contents.segments = std::move(segments);
  if (change.replaces_all)
    contents.live_rows = added;
  else if (change.rewritten)
    contents.live_rows = live_rows >= change.dropped ? live_rows - change.dropped : 0;
  else
    contents.live_rows = live_rows + added >= removed ? live_rows + added - removed : 0;
  contents.masked_rows = mask.size();
  contents.produced_by = "statement";
  if (auto st = publish_version(store, version, row, std::move(contents), "store/statement"); !st)
    return abandon(std::move(st.error()));
  if (change.replaces_all || change.rewritten) return VersionOutcome{change.changed};
  return VersionOutcome{static_cast<std::int64_t>(change.added && change.removed ? removed
                                                  : change.added                 ? added
                                                                                 : removed)};
}

Result<catalog::ResultTableRow> ready_row(const ResultStore& store, const std::string& name) {
  auto row = catalog::ResultRepo(store.catalog()).find_table(name);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(TavroError::RowGone{name});
  if ((*row)->status != "ready") return fail(TavroError::CasFailed{name, (*row)->status});
  return std::move(**row);
}

Status check_assignments(const ChangeRows& statement, const std::vector<Column>& columns,
                         bool named_by_row_id) {
  for (const auto& [column, expression] : statement.assignments) {
    if (named_by_row_id && column == kRowId)
      return fail(statement_error(fmt::format(
          "UPDATE of `{}` may not assign `_row_id`: a row keeps its id", statement.name)));
    bool known = false;
    for (const auto& c : columns) known = known || c.name == column;
    if (!known)
      return fail(statement_error(
          fmt::format("UPDATE assigns `{}`, which `{}` does not have", column, statement.name)));
  }
  return {};
}

constexpr std::string_view kTenantColumn = "tenant_id";

// The rows of `from` that the statement's tenant cannot see: the negation
// of the engine's tenant rule (a tenant sees its own rows and those of no
// tenant; no tenant sees only the latter). Nothing when every row is
// visible: the statement runs across all tenants, or the table has no
// tenant column.
std::optional<std::string> unseen_rows(const ResultStore& store, const std::string& from,
                                       const std::vector<Column>& columns,
                                       const std::string& within = "") {
  const auto task = db::TaskTenancy::current();
  if (task.unscoped) return std::nullopt;
  bool has_tenant = false;
  for (const auto& c : columns) has_tenant = has_tenant || c.name == kTenantColumn;
  if (!has_tenant) return std::nullopt;
  const std::optional<TenantId> tenant =
      task.scope ? *task.scope : store.catalog().current_tenant();
  const std::string column = fmt::format("CAST({} AS VARCHAR)", quote_ident(kTenantColumn));
  const std::string visible = tenant ? fmt::format("{0} IS NULL OR {0} = {1}", column,
                                                   quote_string_literal(tenant->to_string()))
                                     : fmt::format("{} IS NULL", column);
  return fmt::format("SELECT * FROM {} WHERE NOT ({}){}", from, visible, within);
}

// The changed rows, whole and in the table's column order: the assigned
// values (the later of two assignments to one column wins) in their
// columns' types, every other column as it is, read through `qualifier`
// when one is given (an UPDATE ... FROM reads other tables, which may have
// columns of the same names).
std::vector<std::string> changed_row_select(const ChangeRows& statement,
                                            const std::vector<Column>& columns,
                                            const catalog::ResultTableRow& row,
                                            const std::string& qualifier) {
  std::vector<std::string> select;
  for (const auto& c : columns) {
    std::optional<std::string> value;
    for (const auto& [column, expression] : statement.assignments)
      if (column == c.name) value = expression;
    if (value)
      select.push_back(
          fmt::format("{} AS {}", typed("(" + *value + ")", c, row), quote_identifier(c.name)));
    else if (qualifier.empty())
      select.push_back(quote_identifier(c.name));
    else
      select.push_back(fmt::format("{}.{}", qualifier, quote_identifier(c.name)));
  }
  return select;
}

// The count the query's one row holds.
Result<std::int64_t> count_rows(engine::Connection& conn, const std::string& sql) {
  auto counted = collect(conn, sql);
  if (!counted) return fail(std::move(counted.error()));
  std::int64_t n = 0;
  for (const auto& b : counted->batches)
    if (b.num_rows() > 0) n = std::stoll(b.column(0).value_to_string(0));
  return n;
}

// Publishes a version that holds the whole table after a change of
// `changed` rows, read from the engine's view of version `read`, keeping
// the rows `unseen` names as they are.
Result<std::int64_t> publish_whole_table(const ResultStore& store, engine::Connection& conn,
                                         const catalog::ResultTableRow& row, RowChange change,
                                         std::int64_t changed, std::optional<std::string> unseen,
                                         std::optional<std::int64_t> read) {
  change.replaces_all = true;
  change.on_version = read;
  change.changed = changed;
  change.unseen = std::move(unseen);
  auto outcome = publish_change(store, conn, row, change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->changed;
}

// Whether a column of the table has the name of the fragment column, which
// then reads the table's own values, not the places.
bool shadows_places(const std::vector<Column>& columns) {
  return std::any_of(columns.begin(), columns.end(),
                     [](const Column& c) { return c.name == kFragmentColumn; });
}

// The places of fragments a query's rows name in its first column, in
// ascending order, and the sum of its second column, when it has one.
Result<std::pair<std::vector<std::size_t>, std::int64_t>> touched_places(engine::Connection& conn,
                                                                         const std::string& sql) {
  auto touched = collect(conn, sql);
  if (!touched) return fail(std::move(touched.error()));
  std::vector<std::size_t> places;
  std::int64_t sum = 0;
  for (const auto& b : touched->batches) {
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      places.push_back(static_cast<std::size_t>(std::stoull(b.column(0).value_to_string(i))));
      if (b.num_columns() > 1) sum += std::stoll(b.column(1).value_to_string(i));
    }
  }
  std::sort(places.begin(), places.end());
  return std::pair{std::move(places), sum};
}

// UPDATE or DELETE of version `on_version` of a table whose rows have no
// id: the fragments holding a row the condition matches are written again,
// after the change, as one fragment; the others are listed as they are.
// The engine's entry must read that version before the places are read and
// after the rows are: a scan of any other version (another writer
// published meanwhile) fails the statement's attempt, and it runs again.
Result<std::int64_t> rewrite_fragments(const ResultStore& store, engine::Connection& conn,
                                       const catalog::ResultTableRow& row,
                                       const ChangeRows& statement,
                                       const std::vector<Column>& columns, const std::string& from,
                                       std::int64_t on_version) {
  if (auto st = engine_reads_version(store, row.table_name, on_version, true); !st)
    return fail(std::move(st.error()));
  const std::string place = quote_identifier(kFragmentColumn);
  const std::string condition = statement.condition.empty() ? "true" : statement.condition;
  auto touched =
      touched_places(conn, fmt::format("SELECT {0}, count(*) FROM {1} WHERE ({2}) GROUP BY {0}",
                                       place, from, condition));
  if (!touched) return fail(std::move(touched.error()));
  auto& [places, changed] = *touched;
  if (changed == 0) return 0;
  const std::string within = fmt::format("{} IN ({})", place, fmt::join(places, ", "));
  // A row whose condition is NULL is not matched, and so is kept as it is.
  std::string rows =
      fmt::format("SELECT * FROM {} WHERE {} AND ({}) IS NOT TRUE", from, within, condition);
  if (!statement.is_delete) {
    const auto select = changed_row_select(statement, columns, row, "");
    rows = fmt::format("SELECT {} FROM {} WHERE {} AND ({}) UNION ALL {}", fmt::join(select, ", "),
                       from, within, condition, rows);
  }
  RowChange change{rows, std::nullopt,
                   (statement.is_delete ? "DELETE FROM " : "UPDATE ") + statement.name};
  change.changed = changed;
  change.unseen = unseen_rows(store, from, columns, " AND " + within);
  change.rewritten = std::move(places);
  change.on_version = on_version;
  change.dropped = statement.is_delete ? static_cast<std::uint64_t>(changed) : 0;
  auto outcome = publish_change(store, conn, row, change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->changed;
}

// UPDATE or DELETE of a table whose rows have no id and whose fragments
// cannot be told apart (it has no version yet, or its version lists index
// segments): the new version holds the whole table after the change. The rows the condition matches
// are counted first; when there are none the table is left as it is.
Result<std::int64_t> rewrite_rows(const ResultStore& store, engine::Connection& conn,
                                  const catalog::ResultTableRow& row, const ChangeRows& statement,
                                  const std::vector<Column>& columns, const std::string& from) {
  if (!statement.is_delete) {
    if (auto st = check_assignments(statement, columns, false); !st)
      return fail(std::move(st.error()));
  }
  const std::string matching =
      statement.condition.empty() ? "" : " WHERE (" + statement.condition + ")";
  // A row whose condition is NULL is not matched, and so is kept as it is.
  const std::string kept = statement.condition.empty()
                               ? " WHERE false"
                               : " WHERE (" + statement.condition + ") IS NOT TRUE";
  auto current = store.load_current_manifest(row);
  if (!current) return fail(std::move(current.error()));
  // A version's fragments are told apart by their place in its list; the
  // rows of an index segment would need ids to follow a rewrite.
  if (const auto* versioned = std::get_if<CurrentTable::Versioned>(&current->state);
      versioned && versioned->manifest->segments.empty() && !shadows_places(columns))
    return rewrite_fragments(store, conn, row, statement, columns, from, versioned->version);
  // The rows are read from the engine's view, which must be the current
  // version when they are read, and the version the new one builds on.
  const auto* versioned = std::get_if<CurrentTable::Versioned>(&current->state);
  const std::optional<std::int64_t> read =
      versioned ? std::optional<std::int64_t>(versioned->version) : std::nullopt;
  if (auto st = engine_reads_version(store, row.table_name, read, true); !st)
    return fail(std::move(st.error()));
  auto changed = count_rows(conn, fmt::format("SELECT count(*) FROM {}{}", from, matching));
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return 0;

  std::string rows = fmt::format("SELECT * FROM {}{}", from, kept);
  if (!statement.is_delete) {
    const auto select = changed_row_select(statement, columns, row, "");
    rows = fmt::format("SELECT {} FROM {}{} UNION ALL {}", fmt::join(select, ", "), from, matching,
                       rows);
  }
  RowChange change{rows, std::nullopt,
                   (statement.is_delete ? "DELETE FROM " : "UPDATE ") + statement.name};
  return publish_whole_table(store, conn, row, std::move(change), *changed,
                             unseen_rows(store, from, columns), read);
}

// UPDATE ... FROM. A target row the condition joins to several rows of the
// other tables is changed once, with the values of one of them.
Result<std::int64_t> update_from(const ResultStore& store, engine::Connection& conn,
                                 const catalog::ResultTableRow& row, const ChangeRows& statement,
                                 const std::vector<Column>& columns, bool named_by_row_id) {
  if (auto st = check_assignments(statement, columns, named_by_row_id); !st)
    return fail(std::move(st.error()));
  const std::string target =
      quote_identifier(statement.alias.empty() ? statement.name : statement.alias);
  const std::string table = "tavro." + quote_identifier(statement.name);
  const std::string where = statement.condition.empty() ? "" : " WHERE " + statement.condition;
  const auto select = changed_row_select(statement, columns, row, target);
  if (named_by_row_id) {
    const std::string joined =
        fmt::format("{} AS {}, {}{}", table, target, statement.from_list, where);
    const std::string ids = fmt::format("SELECT DISTINCT {}.{} FROM {}", target, kRowId, joined);
    const std::string added = fmt::format("SELECT DISTINCT ON ({}.{}) {} FROM {}", target, kRowId,
                                          fmt::join(select, ", "), joined);
    auto outcome =
        publish_change(store, conn, row, RowChange{added, ids, "UPDATE " + statement.name});
    if (!outcome) return fail(std::move(outcome.error()));
    return outcome->changed;
  }
  // Only the fragments holding a joined row are read and written again,
  // when the version's fragments can be told apart.
  auto current = store.load_current_manifest(row);
  if (!current) return fail(std::move(current.error()));
  const auto* versioned = std::get_if<CurrentTable::Versioned>(&current->state);
  const std::optional<std::int64_t> read =
      versioned ? std::optional<std::int64_t>(versioned->version) : std::nullopt;
  if (auto st = engine_reads_version(store, row.table_name, read, true); !st)
    return fail(std::move(st.error()));
  if (versioned && (!versioned->manifest->segments.empty() || shadows_places(columns)))
    versioned = nullptr;
  std::string within;
  std::vector<std::size_t> places;
  if (versioned) {
    auto touched = touched_places(conn, fmt::format("SELECT DISTINCT {}.{} FROM {} AS {}, {}{}",
                                                    target, quote_identifier(kFragmentColumn),
                                                    table, target, statement.from_list, where));
    if (!touched) return fail(std::move(touched.error()));
    places = std::move(touched->first);
    if (places.empty()) return 0;
    within = fmt::format("{} IN ({})", quote_identifier(kFragmentColumn), fmt::join(places, ", "));
  }
  // Rows without ids are told apart by their place in one numbered read of
  // the table, which the whole statement shares.
  const std::string base = fmt::format(
      "_tavro_base AS MATERIALIZED (SELECT row_number() OVER () AS _tavro_n, * FROM {}{})", table,
      within.empty() ? "" : " WHERE " + within);
  const std::string joined =
      fmt::format("_tavro_base AS {}, {}{}", target, statement.from_list, where);
  auto changed = count_rows(conn, fmt::format("WITH {} SELECT count(DISTINCT {}._tavro_n) FROM {}",
                                              base, target, joined));
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return 0;
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(quote_identifier(c.name));
  const std::string rows = fmt::format(
      "WITH {0}, _tavro_hit AS MATERIALIZED (SELECT DISTINCT ON ({1}._tavro_n) {1}._tavro_n, {2} "
      "FROM {3}) SELECT {4} FROM _tavro_hit UNION ALL SELECT {4} FROM _tavro_base WHERE _tavro_n "
      "NOT IN (SELECT _tavro_n FROM _tavro_hit)",
      base, target, fmt::join(select, ", "), joined, fmt::join(names, ", "));
  RowChange change{rows, std::nullopt, "UPDATE " + statement.name};
  if (!versioned)
    return publish_whole_table(store, conn, row, std::move(change), *changed,
                               unseen_rows(store, table, columns), read);
  change.changed = *changed;
  change.unseen = unseen_rows(store, table, columns, " AND " + within);
  change.rewritten = std::move(places);
  change.on_version = versioned->version;
  auto outcome = publish_change(store, conn, row, change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->changed;
}

Result<std::int64_t> insert_once(const ResultStore& store, engine::Connection& conn,
                                 const InsertRows& statement, engine::Connection* rows_on) {
  auto row = ready_row(store, statement.name);
  if (!row) return fail(std::move(row.error()));
  const std::string table = "tavro." + quote_identifier(statement.name);
  auto columns = describe_columns(conn, "SELECT * FROM " + table);
  if (!columns) return fail(std::move(columns.error()));
  auto given = describe_columns(rows_on ? *rows_on : conn, statement.rows_query);
  if (!given) return fail(std::move(given.error()));
  const std::size_t expected =
      statement.columns.empty() ? columns->size() : statement.columns.size();
  if (given->size() != expected) {
    return fail(
        statement_error(fmt::format("INSERT into `{}` gives {} value(s) per row for {} column(s)",
                                    statement.name, given->size(), expected)));
  }
  // Each value in its table column's place and type; columns not named
  // are NULL.
  std::vector<std::string> aliases, select;
  for (std::size_t i = 0; i < expected; ++i) aliases.push_back(fmt::format("_c{}", i));
  for (const auto& c : *columns) {
    std::optional<std::size_t> at;
    if (statement.columns.empty()) {
      at = select.size();
    } else {
      for (std::size_t i = 0; i < statement.columns.size(); ++i)
        if (statement.columns[i] == c.name) at = i;
    }
    select.push_back(fmt::format("{} AS {}",
                                 typed(at ? aliases[*at] : std::string("NULL"), c, *row),
                                 quote_identifier(c.name)));
  }
  for (const auto& named : statement.columns) {
    bool known = false;
    for (const auto& c : *columns) known = known || c.name == named;
    if (!known)
      return fail(statement_error(
          fmt::format("INSERT names `{}`, which `{}` does not have", named, statement.name)));
  }
  const std::string added =
      fmt::format("SELECT {} FROM ({}) AS _tavro_rows({})", fmt::join(select, ", "),
                  statement.rows_query, fmt::join(aliases, ", "));
  RowChange change{added, std::nullopt, "INSERT INTO " + statement.name};
  change.added_on = rows_on;
  auto outcome = publish_change(store, conn, *row, change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->changed;
}

Result<std::int64_t> change_once(const ResultStore& store, engine::Connection& conn,
                                 const ChangeRows& statement) {
  auto row = ready_row(store, statement.name);
  if (!row) return fail(std::move(row.error()));
  std::string from = "tavro." + quote_identifier(statement.name);
  if (!statement.alias.empty()) from += " AS " + quote_identifier(statement.alias);
  const std::string where = statement.condition.empty() ? "" : " WHERE " + statement.condition;
  auto columns = describe_columns(conn, "SELECT * FROM " + from);
  if (!columns) return fail(std::move(columns.error()));
  // Only the rows of an embedding table are named by their `_row_id`: in
  // any other table that column is the query's, may repeat or be NULL, and
  // a mask by it would hide rows the statement never matched.
  bool has_row_id = false;
  for (const auto& c : *columns) has_row_id = has_row_id || c.name == kRowId;
  const bool named_by_row_id = has_row_id && row->dimensions && *row->dimensions > 0;
  if (!statement.from_list.empty())
    return update_from(store, conn, *row, statement, *columns, named_by_row_id);
  if (!named_by_row_id) return rewrite_rows(store, conn, *row, statement, *columns, from);
  const std::string ids = fmt::format("SELECT {} FROM {}{}", kRowId, from, where);
  if (statement.is_delete) {
    auto outcome = publish_change(store, conn, *row,
                                  RowChange{std::nullopt, ids, "DELETE FROM " + statement.name});
    if (!outcome) return fail(std::move(outcome.error()));
    return outcome->changed;
  }
  const auto select = changed_row_select(statement, *columns, *row, "");
  if (auto st = check_assignments(statement, *columns, true); !st)
    return fail(std::move(st.error()));
  const std::string added =
      fmt::format("SELECT {} FROM {}{}", fmt::join(select, ", "), from, where);
  auto outcome =
      publish_change(store, conn, *row, RowChange{added, ids, "UPDATE " + statement.name});
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->changed;
}

}  // namespace

Result<std::int64_t> insert_rows(const ResultStore& store, engine::Connection& conn,
                                 const InsertRows& statement, engine::Connection* rows_on,
                                 RowsRead rows_read) {
  auto inserted = Result<std::int64_t>(0);
  if (rows_read == RowsRead::Again) {
    inserted = run_on_current_parent(store.write_turns(), statement.name, "INSERT",
                                     [&] { return insert_once(store, conn, statement, rows_on); });
  } else {
    // Rows that can be read only once allow no second attempt: the table
    // is held alone among this process's writers for the one attempt, so
    // only a writer of another process can win the compare-and-set.
    auto turn = store.write_turns().alone(statement.name);
    inserted = insert_once(store, conn, statement, rows_on);
  }
  if (!inserted) return inserted;
  // The rows are in: a merge that fails leaves the fragments as they are
  // for the next INSERT to merge, and never fails this one.
  auto turn = store.write_turns().beside(statement.name);
  auto row = catalog::ResultRepo(store.catalog()).find_table(statement.name);
  if (row && *row && (*row)->status == "ready") {
    if (auto merged = merge_small_fragments(store, **row, store.fragment_merge()); !merged)
      log::warn("store/statement", "statement: small fragments were not merged",
                {{"table", statement.name}, {"error", merged.error().display()}});
  }
  return inserted;
}

Result<std::int64_t> change_rows(const ResultStore& store, engine::Connection& conn,
                                 const ChangeRows& statement) {
  return run_on_current_parent(store.write_turns(), statement.name,
                               statement.is_delete ? "DELETE" : "UPDATE",
                               [&] { return change_once(store, conn, statement); });
}

}  // namespace tavro::store

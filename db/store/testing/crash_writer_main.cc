// Test-only: a writer process for the crash-safety suite. It opens a store
// on the given catalog and root, arms one failpoint and writes a table;
// reaching the point kills it with SIGKILL. The parent then inspects what
// the dead writer left. With "version" last, it writes the next version of
// the ready table instead (version_road.h); with "pieces", a table of 1,000
// rows as objects of 100 rows, published with the version listing them.
//
//   tavro_store_crash_writer <sqlite-dir|postgres-url> <root-url> <failpoint> <table>
//       [version|pieces]

#include <cstdio>

#include "db/catalog/catalog.h"
#include "db/store/testing/child_store.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/testing/version_road.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/result_table_sink.h"

using namespace tavro;

int main(int argc, char** argv) {
  const std::string_view mode = argc == 6 ? argv[5] : "";
  if (argc != 5 && !(argc == 6 && (mode == "version" || mode == "pieces"))) return 2;
  const std::string where = argv[1], root = argv[2], point = argv[3], table = argv[4];
  const bool version = mode == "version";
  const auto open = store::testing::child_catalog(where, 4);
  auto cat = open();
  if (!cat) return std::fprintf(stderr, "%s\n", cat.error().display().c_str()), 3;
  catalog::LeaseTiming timing{catalog::Duration::seconds(30), catalog::Duration::seconds(1)};
  auto st = store::testing::open_child_store(*cat, open, root, timing);
  if (!st) return std::fprintf(stderr, "%s\n", st.error().display().c_str()), 3;
  store::arm_failpoint_kill(point);
  if (version) {
    auto v = store::testing::write_next_version(**st, table, 1000, {"r7", "r8"});
    if (!v) return std::fprintf(stderr, "%s\n", v.error().display().c_str()), 6;
    return 0;
  }
  store::NewResultTable q;
  q.table_name = table;
  q.source_id = "src";
  if (mode == "pieces") {
    q.kind = catalog::ResultTableKind::Statement;
    auto t = (*st)->begin_table(q);
    if (!t) return std::fprintf(stderr, "%s\n", t.error().display().c_str()), 3;
    auto summary =
        store::ResultTableSink(store::SinkShape{store::SinkShape::Rows{100}}, **st, **t,
                               store::testing::stream_of({store::testing::int_batch(0, 1000)}))
            .finalize();
    if (!summary) return std::fprintf(stderr, "%s\n", summary.error().display().c_str()), 6;
    store::FinishInputs inputs = store::testing::finish_inputs();
    inputs.fragments = std::move(summary->fragments);
    auto r = (*st)->finish_table(std::move(*t), std::move(inputs),
                                 static_cast<std::int64_t>(summary->rows));
    if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
    return 0;
  }
  if (point == store::failpoints::kAfterMarkFailed) {
    // A sink whose query fails mid-stream aborts its table.
    q.kind = catalog::ResultTableKind::Statement;
    auto t = (*st)->begin_table(q);
    if (!t) return std::fprintf(stderr, "%s\n", t.error().display().c_str()), 3;
    auto plan = store::testing::failing_after(store::testing::int_batch(0, 1).schema(),
                                              {store::testing::int_batch(0, 1000)}, "boom");
    store::ResultTableSink sink(store::SinkShape{store::SinkShape::Rows{}}, **st, **t,
                                std::move(plan));
    auto r = std::move(sink).finalize();
    return r ? 4 : 5;
  }
  auto r = (*st)->write_table(q, 8, store::testing::embedding_rows(2000, 8),
                              store::testing::finish_inputs());
  if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
  return 0;
}

#include "db/catalog/repo/segment_counter.h"

#include <algorithm>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {

Result<std::int64_t> allocate_segment_id(const TenantCatalog& catalog, std::string_view table) {
  // A compare-and-set on the counter: two allocators that read the same
  // value cannot both move it, and the loser reads again.
  for (;;) {
    auto r = to_tavro(catalog.catalog().transaction(
        false, CatalogIsolation::ReadCommitted,
        [&](CatalogConn& conn) -> BResult<std::optional<std::optional<std::int64_t>>> {
          CatalogArgs a;
          a.push(CatalogValue::text(std::string(table)));
          auto counter =
              conn.query("SELECT next_segment FROM result_tables WHERE table_name = $1", a);
          if (!counter) return bfail(counter.error());
          if (counter->rows.empty()) return std::optional<std::optional<std::int64_t>>{};
          auto next = CatalogRow(*counter, 0).get_i64("next_segment");
          if (!next) return bfail(next.error());
          auto max = conn.query(
              "SELECT MAX(segment_id) AS max_id FROM index_segments WHERE table_name = $1", a);
          if (!max) return bfail(max.error());
          std::int64_t id = *next;
          if (!max->rows.empty()) {
            auto m = CatalogRow(*max, 0).get_opt_i32("max_id");
            if (!m) return bfail(m.error());
            if (*m) id = std::max<std::int64_t>(id, std::int64_t{**m} + 1);
          }
          CatalogArgs u;
          u.push(CatalogValue::integer(id + 1));
          u.push(CatalogValue::text(std::string(table)));
          u.push(CatalogValue::integer(*next));
          auto n = conn.execute(
              "UPDATE result_tables SET next_segment = $1 WHERE table_name = $2 AND "
              "next_segment = $3",
              u);
          if (!n) return bfail(n.error());
          if (*n != 1)
            return std::optional<std::optional<std::int64_t>>{std::optional<std::int64_t>{}};
          return std::optional<std::optional<std::int64_t>>{id};
        }));
    if (!r) return fail(std::move(r.error()));
    if (!*r) return fail(TavroError::RowGone{std::string(table)});
    if (**r) return ***r;
  }
}

}  // namespace tavro::catalog

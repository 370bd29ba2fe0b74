#include "db/catalog/lease/building_leases.h"

#include <fmt/format.h>

namespace tavro::catalog {

BResult<bool> renew_building_table(const Catalog& catalog, std::string_view table,
                                   std::string_view writer_id, Duration lease) {
  return catalog.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        CatalogArgs a;
        std::string value = lease_expiry_value(conn.dialect(), lease, a);
        a.push(CatalogValue::text(std::string(table)));
        const std::size_t t = a.len();
        a.push(CatalogValue::text(std::string(writer_id)));
        const std::size_t w = a.len();
        // A released lease (NULL) is never revived.
        auto n = conn.execute(
            fmt::format("UPDATE result_tables SET lease_expires_at = {} WHERE table_name = ${} AND "
                        "status = 'building' AND writer_id = ${} AND lease_expires_at IS NOT NULL",
                        value, t, w),
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      });
}

BResult<bool> renew_building_version(const Catalog& catalog, std::string_view table,
                                     std::string_view writer_id, std::int64_t version,
                                     Duration lease) {
  return catalog.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        CatalogArgs a;
        std::string value = lease_expiry_value(conn.dialect(), lease, a);
        a.push(CatalogValue::text(std::string(table)));
        const std::size_t t = a.len();
        a.push(CatalogValue::integer(version));
        const std::size_t v = a.len();
        a.push(CatalogValue::text(std::string(writer_id)));
        const std::size_t w = a.len();
        auto n = conn.execute(
            fmt::format("UPDATE result_table_versions SET lease_expires_at = {} WHERE table_name "
                        "= ${} AND version = ${} AND status = 'building' AND writer_id = ${}",
                        value, t, v, w),
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      });
}

}  // namespace tavro::catalog

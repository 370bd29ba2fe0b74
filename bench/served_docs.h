#pragma once

// The served search benches' ground: a server's configuration, catalog and
// result root under one folder, opened in process with the tenant's Parquet
// source "docs" (the files under <dir>/data/docs), and the search set's
// vectors as an embedding table's rows.

#include <filesystem>
#include <memory>
#include <vector>

#include "bench/clustered_search_set.h"
#include "server/testing/served_tables.h"

namespace tavro::bench {

inline std::unique_ptr<server::testing::InProcessServer> open_docs_server(
    const std::filesystem::path& dir, const TenantId& tenant) {
  server::testing::write_served_config(dir / "tavro.toml", dir, dir / "data", "f32");
  auto opened = server::testing::open_in_process(dir / "tavro.toml");
  must(opened.has_value(), opened ? "" : opened.error().display());
  auto added = server::testing::add_file_source(**opened, tenant, "docs", dir / "data" / "docs",
                                                catalog::SourceFormat::Parquet);
  must(added.has_value(), added ? "" : added.error().display());
  return std::move(*opened);
}

// The first `n` vectors of the search set.
inline std::vector<std::vector<float>> set_rows(std::size_t n) {
  const auto& set = search_set();
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.emplace_back(set.vectors.row(i).begin(), set.vectors.row(i).end());
  return rows;
}

}  // namespace tavro::bench

#pragma once

// Vectors computed outside the system become an ordinary embedding table of
// a registered source: every vector is checked for its width and a usable
// norm, normalised to unit length, fingerprinted as a whole, and written in
// one call. The vectors object is read only from below a configured source
// root ([sources] roots) and never from the server's own directories, so an
// import cannot read the result root every tenant shares or any other file
// of the host.

#include <memory>
#include <string>
#include <vector>

#include "ai/compute/compute_context.h"
#include "db/catalog/repo/result_table_row.h"

namespace tavro::compute {

struct ImportEmbeddings {
  std::string source_id;
  std::string model_id;     // recorded, never loaded
  std::string vectors_url;  // a local Parquet file: an absolute path or file:// URL
  std::string key_column;
  std::vector<std::string> text_columns;  // recorded only
  std::uint64_t dimensions = 0;
};

// The hex SHA-256 over every row: the key's byte length and bytes, the
// element count and each element, little-endian.
std::string keyed_vectors_digest(
    const std::vector<std::pair<std::string, std::vector<float>>>& rows);

[[nodiscard]] Result<catalog::ResultTableRow> import_embeddings(const ComputeContext& context,
                                                                const ImportEmbeddings& request);

}  // namespace tavro::compute

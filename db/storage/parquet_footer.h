#pragma once

// The byte ranges of a Parquet object's row groups, read from its footer in
// memory with the query engine's Parquet metadata reader. No engine type
// crosses this header.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::storage {

// One row group: from the smallest column-chunk start (the dictionary page
// when the chunk has one, else the first data page) to the largest chunk
// start plus its compressed size. A row group without chunks is [0, 0).
struct RowGroupSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const RowGroupSpan&) const = default;
};

// The spans in footer order, or the reader's message: an object that is no
// Parquet file, a footer that does not decode, a chunk without metadata or
// with a negative offset or size. Spans are not checked against the object's
// length here.
std::expected<std::vector<RowGroupSpan>, std::string> parquet_row_group_spans(
    std::string_view bytes);

}  // namespace tavro::storage

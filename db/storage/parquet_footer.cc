// Parquet's footer is a Thrift compact-protocol FileMetaData between the
// last row group and an eight-byte trailer (its length, then "PAR1"). The
// engine's generated Thrift classes decode it from a buffer we hold.

#include "db/storage/parquet_footer.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <parquet_types.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

namespace tavro::storage {
namespace {

class FooterTruncated : public std::runtime_error {
 public:
  FooterTruncated() : std::runtime_error("the footer ends before its metadata does") {}
};

// Reads from a span of memory; a read past its end is an error, never a
// short read that the decoder could take for data.
class MemoryTransport
    : public duckdb_apache::thrift::transport::TVirtualTransport<MemoryTransport> {
 public:
  explicit MemoryTransport(std::string_view bytes) : bytes_(bytes) {}
  uint32_t read(uint8_t* buf, uint32_t len) {
    if (len > bytes_.size() - at_) throw FooterTruncated();
    std::memcpy(buf, bytes_.data() + at_, len);
    at_ += len;
    return len;
  }
  uint32_t readAll(uint8_t* buf, uint32_t len) { return read(buf, len); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

constexpr std::string_view kMagic = "PAR1";

}  // namespace

std::expected<std::vector<RowGroupSpan>, std::string> parquet_row_group_spans(
    std::string_view bytes) {
  using Out = std::expected<std::vector<RowGroupSpan>, std::string>;
  if (bytes.size() < 12 || bytes.substr(0, 4) != kMagic || bytes.substr(bytes.size() - 4) != kMagic)
    return Out(
        std::unexpect,
        fmt::format("a {}-byte object is no Parquet file (missing PAR1 magic)", bytes.size()));
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 8, 4);  // little-endian on x86-64
  if (footer_len > bytes.size() - 12)
    return Out(std::unexpect, fmt::format("footer length {} exceeds the {}-byte object", footer_len,
                                          bytes.size()));
  std::string_view footer = bytes.substr(bytes.size() - 8 - footer_len, footer_len);
  duckdb_parquet::FileMetaData meta;
  try {
    auto transport = std::make_shared<MemoryTransport>(footer);
    duckdb_apache::thrift::protocol::TCompactProtocolT<MemoryTransport> protocol(transport);
    meta.read(&protocol);
  } catch (const std::exception& e) {
    return Out(std::unexpect, fmt::format("footer metadata does not decode: {}", e.what()));
  }
  std::vector<RowGroupSpan> out;
  out.reserve(meta.row_groups.size());
  for (std::size_t i = 0; i < meta.row_groups.size(); ++i) {
    const auto& group = meta.row_groups[i];
    std::int64_t start = 0, end = 0;
    bool first = true;
    for (std::size_t c = 0; c < group.columns.size(); ++c) {
      const auto& chunk = group.columns[c];
      if (!chunk.__isset.meta_data)
        return Out(std::unexpect,
                   fmt::format("row group {} column chunk {} carries no metadata", i, c));
      const auto& md = chunk.meta_data;
      const std::int64_t chunk_start =
          md.__isset.dictionary_page_offset ? md.dictionary_page_offset : md.data_page_offset;
      if (chunk_start < 0 || md.total_compressed_size < 0)
        return Out(std::unexpect,
                   fmt::format("row group {} column chunk {} names a negative offset ({}) or size "
                               "({})",
                               i, c, chunk_start, md.total_compressed_size));
      if (chunk_start > INT64_MAX - md.total_compressed_size)
        return Out(std::unexpect, fmt::format("row group {} column chunk {} overflows", i, c));
      const std::int64_t chunk_end = chunk_start + md.total_compressed_size;
      if (first) {
        start = chunk_start;
        end = chunk_end;
        first = false;
      } else {
        start = std::min(start, chunk_start);
        end = std::max(end, chunk_end);
      }
    }
    out.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)});
  }
  return out;
}

}  // namespace tavro::storage

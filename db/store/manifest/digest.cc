#include "db/store/manifest/digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "db/storage/parquet_footer.h"

namespace tavro::store {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

StoreResult<std::vector<LeafDigest>> row_group_leaves(std::string_view object) {
  auto spans = storage::parquet_row_group_spans(object);
  if (!spans)
    return std::unexpected(ManifestIntegrityError::ParquetFooterUnreadable{spans.error()});
  std::vector<LeafDigest> leaves;
  leaves.reserve(spans->size());
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto [start, end] = (*spans)[i];
    if (end < start || end > object.size())
      return std::unexpected(ManifestIntegrityError::ParquetFooterUnreadable{
          fmt::format("row group {} names bytes [{}, {}) outside the {}-byte object", i, start, end,
                      object.size())});
    if (i > UINT32_MAX)
      return std::unexpected(ManifestIntegrityError::ParquetFooterUnreadable{
          fmt::format("row group index {} overflows u32", i)});
    leaves.push_back(
        LeafDigest{LeafKey{LeafKey::RowGroup{static_cast<std::uint32_t>(i), start, end - start}},
                   sha256_hex(object.substr(start, end - start))});
  }
  return leaves;
}

}  // namespace tavro::store

#include "db/store/manifest/streamed_digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "db/storage/parquet_footer.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/manifest_error.h"

namespace tavro::store {
namespace {

using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Ctx new_sha256() {
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

std::string final_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

TavroError unreadable(std::string text) {
  return ManifestIntegrityError(ManifestIntegrityError::ParquetFooterUnreadable{std::move(text)})
      .to_tavro_error();
}

TavroError storage_failure(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

}  // namespace

Result<ObjectDigests> digest_parquet_object(const storage::ObjectStoreHandle& handle,
                                            std::string_view path, std::size_t chunk_size) {
  auto meta = handle.store()->head(path);
  if (!meta)
    return fail(storage_failure(storage::storage_error_from_object_store(meta.error(), path)));
  const std::uint64_t size = meta->size;
  if (size < 12)
    return fail(
        unreadable(fmt::format("a {}-byte object is no Parquet file (missing PAR1 magic)", size)));
  auto head = handle.get_range(path, 0, 4);
  if (!head) return fail(storage_failure(std::move(head.error())));
  auto trailer = handle.get_range(path, size - 8, size);
  if (!trailer) return fail(storage_failure(std::move(trailer.error())));
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, trailer->data(), 4);
  if (footer_len > size - 12)
    return fail(
        unreadable(fmt::format("footer length {} exceeds the {}-byte object", footer_len, size)));
  auto footer = handle.get_range(path, size - 8 - footer_len, size - 8);
  if (!footer) return fail(storage_failure(std::move(footer.error())));
  // The footer reader takes a whole file's tail behind the leading magic;
  // the row-group bytes in between are not needed to decode it.
  std::string framed = *head + *footer + *trailer;
  auto spans = storage::parquet_row_group_spans(framed);
  if (!spans) return fail(unreadable(spans.error()));
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto [start, end] = (*spans)[i];
    if (end < start || end > size)
      return fail(unreadable(fmt::format(
          "row group {} names bytes [{}, {}) outside the {}-byte object", i, start, end, size)));
  }

  Ctx whole = new_sha256();
  std::vector<Ctx> groups;
  groups.reserve(spans->size());
  for (std::size_t i = 0; i < spans->size(); ++i) groups.push_back(new_sha256());
  auto stream = handle.store()->open_read(path, chunk_size);
  if (!stream)
    return fail(storage_failure(storage::storage_error_from_object_store(stream.error(), path)));
  std::string chunk(chunk_size, '\0');
  std::uint64_t at = 0;
  for (;;) {
    auto n = (*stream)->read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) return fail(storage_failure(storage::storage_error_from_object_store(n.error(), path)));
    if (*n == 0) break;
    EVP_DigestUpdate(whole.get(), chunk.data(), *n);
    const std::uint64_t lo = at, hi = at + *n;
    for (std::size_t i = 0; i < spans->size(); ++i) {
      const auto [start, end] = (*spans)[i];
      const std::uint64_t a = std::max(lo, start), b = std::min(hi, end);
      if (a < b) EVP_DigestUpdate(groups[i].get(), chunk.data() + (a - lo), b - a);
    }
    at = hi;
  }
  // The reader pins the version it began on, so a size that differs now
  // means the object was not the one whose footer was read.
  if (at != size)
    return fail(
        unreadable(fmt::format("the object changed while it was read ({} of {} bytes)", at, size)));

  ObjectDigests out;
  out.size = size;
  out.artifact = final_hex(whole.get());
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto [start, end] = (*spans)[i];
    out.leaves.push_back(
        LeafDigest{LeafKey{LeafKey::RowGroup{static_cast<std::uint32_t>(i), start, end - start}},
                   final_hex(groups[i].get())});
  }
  return out;
}

}  // namespace tavro::store

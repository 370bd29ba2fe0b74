#include "db/store/deletion_mask.h"

#include <bit>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tavro::store {
namespace {

constexpr std::string_view kRowId = "_row_id";
constexpr std::string_view kDeadThrough = "_dead_through_version";

// SipHash-1-3 over the id under the set's key: cheap for short ids, and
// without the key nobody can choose ids that collide.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  const char* p = bytes.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

const arrow::SchemaPtr& deletion_mask_schema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field(std::string(kRowId), arrow::utf8(), false),
                     arrow::field(std::string(kDeadThrough), arrow::int64(), false)});
  return schema;
}

TavroError deletion_mask_format_error(std::string_view table_name, std::string_view column,
                                      std::string_view supported, std::string_view found) {
  return TavroError::IncompatibleFormat{fmt::format("{}.{}", table_name, column),
                                        std::string(found), std::string(supported)};
}

std::size_t DeletionMaskSet::SeededHash::operator()(std::string_view id) const {
  return static_cast<std::size_t>(siphash13(k0, k1, id));
}

namespace {
DeletionMaskSet::SeededHash fresh_key() {
  std::random_device rd;
  auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  DeletionMaskSet::SeededHash hash;
  hash.k0 = draw();
  hash.k1 = draw();
  return hash;
}
}  // namespace

DeletionMaskSet::DeletionMaskSet() : entries_(0, fresh_key(), Equal{}) {}

void DeletionMaskSet::record(std::string_view id, std::int64_t dead_through) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second = std::max(it->second, dead_through);
    return;
  }
  entries_.emplace(std::string(id), dead_through);
}

bool DeletionMaskSet::hides(std::string_view id, std::int64_t fragment_version) const {
  if (entries_.empty()) return false;
  auto it = entries_.find(id);
  return it != entries_.end() && it->second >= fragment_version;
}

std::optional<std::int64_t> DeletionMaskSet::dead_through(std::string_view id) const {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Result<DeletionMaskSet> read_deletion_masks(std::string_view table_name,
                                            const storage::ObjectStoreHandle& handle,
                                            const storage::ParquetContext& parquet) {
  auto batches = storage::read_parquet_table(parquet, handle);
  if (!batches) return fail(storage::to_tavro_error(std::move(batches.error())));
  auto format_error = [&](std::string_view column, std::string_view supported,
                          std::string_view found) {
    return fail(deletion_mask_format_error(table_name, column, supported, found));
  };

  DeletionMaskSet set;
  for (const arrow::RecordBatch& batch : *batches) {
    const int id_at = batch.schema()->index_of(kRowId);
    if (id_at < 0) return format_error(kRowId, "Utf8", "missing");
    arrow::Array ids = batch.column(static_cast<std::size_t>(id_at));
    if (ids.type()->id() != arrow::TypeId::Utf8) {
      if (!arrow::can_cast(*ids.type(), *arrow::utf8()))
        return format_error(kRowId, "Utf8", ids.type()->to_string());
      auto cast = arrow::safe_cast(ids, arrow::utf8());
      if (!cast) return format_error(kRowId, "Utf8", ids.type()->to_string());
      ids = std::move(*cast);
    }
    const int dead_at = batch.schema()->index_of(kDeadThrough);
    if (dead_at < 0) return format_error(kDeadThrough, "Int64", "missing");
    const arrow::Array& dead = batch.column(static_cast<std::size_t>(dead_at));
    if (dead.type()->id() != arrow::TypeId::Int64)
      return format_error(kDeadThrough, "Int64", dead.type()->to_string());

    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      if (ids.is_null(row) || dead.is_null(row)) return format_error(kRowId, "non-null", "null");
      const auto through = dead.value<std::int64_t>(row);
      if (through < 0) return format_error(kDeadThrough, ">= 0", std::to_string(through));
      set.record(ids.bytes(row), through);
    }
  }
  return set;
}

}  // namespace tavro::store

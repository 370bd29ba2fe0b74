#include "ai/pipeline/embedding/source_keys.h"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "ai/pipeline/embedding_basis.h"
#include "base/hex.h"

namespace tavro::pipeline::embedding {

struct SourceKeys::Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hasher() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  void add(std::string_view bytes) {
    std::array<unsigned char, 8> length{};
    std::uint64_t n = bytes.size();
    for (auto& b : length) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx, length.data(), length.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  }
};

SourceKeys::SourceKeys(std::string_view table_name)
    : table_(table_name), hasher_(std::make_unique<Hasher>()) {}

SourceKeys::~SourceKeys() = default;

Result<SourceKeys::Scanned> SourceKeys::scan(const arrow::RecordBatch& batch) {
  Scanned out{batch.column_by_name("_key"), batch.column_by_name("_content_hash")};
  if (!out.keys || out.keys.type()->id() != arrow::TypeId::Utf8)
    return fail(TavroError::Inference{"key column did not render to Utf8"});
  if (!out.hashes) return fail(TavroError::Inference{"_content_hash missing from the source scan"});
  if (out.hashes.type()->id() != arrow::TypeId::Utf8)
    return fail(TavroError::Inference{"_content_hash did not render to Utf8"});
  for (std::int64_t i = 0; i < out.keys.length(); ++i) {
    if (out.keys.is_null(i))
      return fail(TavroError::Inference{
          fmt::format("result table `{}`: the source has a row whose key is null", table_)});
    const std::string_view key = out.keys.bytes(i);
    note(key);
    digest_pair(key, out.hashes.is_null(i) ? std::string_view() : out.hashes.bytes(i));
  }
  return out;
}

bool SourceKeys::note(std::string_view key) {
  if (previous_ && *previous_ == key) {
    auto [at, first] = duplicates_.emplace(std::string(key), 1);
    ++at->second;
    return false;
  }
  previous_ = std::string(key);
  return true;
}

void SourceKeys::digest_pair(std::string_view key, std::string_view hash) {
  hasher_->add(key);
  hasher_->add(hash);
}

Status SourceKeys::finish() const {
  if (duplicates_.empty()) return {};
  return fail(non_unique_key_error(table_, KeyScan::Source, duplicates_));
}

std::string SourceKeys::digest() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, hasher_->ctx);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(copy, out.data(), &size);
  EVP_MD_CTX_free(copy);
  return hex(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

}  // namespace tavro::pipeline::embedding

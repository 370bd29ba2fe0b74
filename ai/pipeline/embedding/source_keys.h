#pragma once
// Internal to ai/pipeline/embedding: the keys of a source scan ordered by
// key, checked as they stream by: each key is text and present, the
// content hash is text, and a key met twice (adjacent, in key order) is
// counted for the NonUniqueKey refusal. The (key, content hash) pairs are
// digested as they pass, so the table can pin the source content it was
// built from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::pipeline::embedding {

class SourceKeys {
 public:
  explicit SourceKeys(std::string_view table_name);
  ~SourceKeys();
  SourceKeys(const SourceKeys&) = delete;
  SourceKeys& operator=(const SourceKeys&) = delete;

  struct Scanned {
    arrow::Array keys;    // Utf8, no nulls
    arrow::Array hashes;  // Utf8
  };
  // The batch's `_key` and `_content_hash` columns, checked and digested.
  [[nodiscard]] Result<Scanned> scan(const arrow::RecordBatch& batch);
  // Counts one key in scan order; false when it repeats the one before.
  bool note(std::string_view key);
  // Digests one (key, content hash) pair.
  void digest_pair(std::string_view key, std::string_view hash);

  bool has_duplicates() const { return !duplicates_.empty(); }
  // NonUniqueKey (scan "source") when any key repeated.
  [[nodiscard]] Status finish() const;
  // SHA-256 (hex) over every pair so far: the key's byte length and bytes,
  // then the hash's, lengths as 64-bit little-endian.
  std::string digest() const;

 private:
  std::string table_;
  std::optional<std::string> previous_;
  std::unordered_map<std::string, std::uint64_t> duplicates_;
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
};

}  // namespace tavro::pipeline::embedding

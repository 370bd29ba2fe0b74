#pragma once

// Parquet objects: Arrow record batches streamed into a ZSTD-compressed
// Parquet object at a handle's URL, and read back whole or as row counts.
// The query engine encodes and decodes; the object store carries the bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/storage/storage.h"
#include "platform/arrow/arrow.h"

namespace tavro::engine {
class Engine;
}

namespace tavro::storage {

// Writer settings: ZSTD level 1 for every column, at most this many rows per
// row group, the Arrow schema in the key-value metadata under "ARROW:schema".
inline constexpr std::uint64_t kParquetRowGroupRows = 65536;
inline constexpr std::string_view kArrowSchemaKey = "ARROW:schema";

struct ParquetContext {
  std::shared_ptr<engine::Engine> engine;
  // Where encoded files wait until their upload; empty: the system's
  // temporary directory.
  std::filesystem::path staging_dir;
  // Called as the encoded file goes up: before each part of a multipart
  // upload and before a one-request put. Lets a caller observe (or, in a
  // crash test, stop) the upload while it is in flight; empty normally.
  std::function<void()> on_upload_step{};
};

// Streams batches into one new Parquet object. Nothing is visible at the
// object path until close() completes the upload; a writer destroyed without
// close(), or one whose write or close failed, leaves no object there.
class StorageWriter {
 public:
  [[nodiscard]] static StorageResult<std::unique_ptr<StorageWriter>> open(
      const ParquetContext& context, const ObjectStoreHandle& handle, arrow::SchemaPtr schema);
  ~StorageWriter();
  StorageWriter(const StorageWriter&) = delete;
  StorageWriter& operator=(const StorageWriter&) = delete;

  // A batch whose schema is not the writer's is refused; the count is then
  // unchanged.
  [[nodiscard]] StorageResult<void> write(const arrow::RecordBatch& batch);
  // Finishes the file, uploads it and returns the rows written.
  [[nodiscard]] StorageResult<std::uint64_t> close();

  std::uint64_t rows() const { return rows_; }

  struct Impl;

 private:
  explicit StorageWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t rows_ = 0;
};

// Every batch of the object, in file order, with the schema the writer was
// given (fixed-size lists included). A missing or unreadable object is a
// Layout error.
[[nodiscard]] StorageResult<std::vector<arrow::RecordBatch>> read_parquet_table(
    const ParquetContext& context, const ObjectStoreHandle& handle);
// The row count in the object's metadata; NotFound for a missing object.
[[nodiscard]] StorageResult<std::uint64_t> read_parquet_row_count(const ParquetContext& context,
                                                                  const ObjectStoreHandle& handle);
// As read_parquet_row_count, with none for a missing or unparsable object.
[[nodiscard]] StorageResult<std::optional<std::uint64_t>> probe_parquet_row_count(
    const ParquetContext& context, const ObjectStoreHandle& handle);
// Every batch of a Parquet file held in memory.
[[nodiscard]] StorageResult<std::vector<arrow::RecordBatch>> read_parquet_bytes(
    const ParquetContext& context, std::string_view bytes);

}  // namespace tavro::storage

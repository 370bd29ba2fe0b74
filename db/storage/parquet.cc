// The query engine writes and reads the Parquet encoding: batches reach it as
// an Arrow C stream scanned by its arrow_scan_dumb table function, and it
// writes the file with its own Parquet writer. The file is staged on local
// disk and handed to the object store whole at close (renamed into place
// when the store is a directory on the same file system), so a failed or
// abandoned writer never leaves a partial object behind.
//
// These scans read objects, not tables: the rows handed to a writer are
// already what the statement may see, and a reader wants every row of the
// object. Both run outside any tenant's scope, or the engine's tenant rule
// would filter a `tenant_id` column by whatever tenant the thread happens
// to carry (none, on the encoder's own thread).

#include "db/storage/parquet.h"

#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <duckdb/common/arrow/arrow_wrapper.hpp>
#include <duckdb/function/table/arrow.hpp>

#include "db/tenancy/tenant_scope.h"
#include "platform/arrow/ipc.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kQueueDepth = 4;
constexpr std::size_t kUploadChunk = 8u << 20;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    len -= 2;
  else if (text.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

std::string quote_sql(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

fs::path staging_path(const ParquetContext& context) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = context.staging_dir.empty() ? fs::temp_directory_path() : context.staging_dir;
  return dir / fmt::format("tavro-parquet-{:016x}.parquet", rng());
}

// Removes the staged file when the scope ends.
struct StagedFile {
  fs::path path;
  explicit StagedFile(fs::path p) : path(std::move(p)) {}
  StagedFile(StagedFile&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

StorageError layout(std::string_view path, std::string_view prefix, std::string_view text) {
  return StorageError::Layout{std::string(path), fmt::format("{}{}", prefix, text)};
}

class UnreadFailure final : public ErrorCause {
 public:
  explicit UnreadFailure(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

// The object could not be read at all (the local disk or the engine
// failed): that says nothing about its bytes, so it must never pass for a
// malformed object, which recovery deletes.
StorageError unread(std::string_view path, std::string_view prefix, std::string_view text) {
  return StorageError::Io{std::string(path),
                          std::make_shared<UnreadFailure>(fmt::format("{}{}", prefix, text))};
}

// Engine refusals that are about the engine, not the file it was reading.
bool engine_side(duckdb::ExceptionType type) {
  switch (type) {
    case duckdb::ExceptionType::PERMISSION:
    case duckdb::ExceptionType::OUT_OF_MEMORY:
    case duckdb::ExceptionType::INTERRUPT:
    case duckdb::ExceptionType::CONNECTION:
    case duckdb::ExceptionType::FATAL: return true;
    default: return false;
  }
}

std::string engine_text(const std::exception& e) {
  return engine::from_duckdb_exception(e).display();
}

// The engine does all encoding and decoding; a context without one is a
// setup fault reported like the others.
StorageResult<engine::Engine*> engine_of(const ParquetContext& context, std::string_view path,
                                         std::string_view prefix) {
  if (!context.engine) return storage_fail(layout(path, prefix, "no query engine"));
  return context.engine.get();
}

// The batches waiting for the engine, as an Arrow C stream the engine pulls.
struct BatchQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ArrowArray> items;
  bool finished = false;
  bool aborted = false;
  arrow::SchemaPtr schema;
  std::string error = "the Parquet writer was abandoned before close";

  ~BatchQueue() {
    for (auto& a : items) {
      if (a.release) a.release(&a);
    }
  }
};

int queue_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* q = static_cast<BatchQueue*>(stream->private_data);
  return arrow::export_schema(*q->schema, out) ? 0 : EINVAL;
}

int queue_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* q = static_cast<BatchQueue*>(stream->private_data);
  std::unique_lock lock(q->mutex);
  q->changed.wait(lock, [&] { return q->aborted || !q->items.empty() || q->finished; });
  if (q->aborted) return EIO;
  if (q->items.empty()) {
    out->release = nullptr;
    return 0;
  }
  *out = q->items.front();
  q->items.pop_front();
  q->changed.notify_all();
  return 0;
}

const char* queue_last_error(ArrowArrayStream* stream) {
  return static_cast<BatchQueue*>(stream->private_data)->error.c_str();
}

void queue_release(ArrowArrayStream* stream) {
  stream->release = nullptr;
}

duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> queue_produce(uintptr_t factory,
                                                                  duckdb::ArrowStreamParameters&) {
  auto wrapper = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  ArrowArrayStream& s = wrapper->arrow_array_stream;
  s.get_schema = queue_get_schema;
  s.get_next = queue_get_next;
  s.get_last_error = queue_last_error;
  s.release = queue_release;
  s.private_data = reinterpret_cast<BatchQueue*>(factory);
  wrapper->number_of_rows = -1;
  return wrapper;
}

void queue_factory_schema(ArrowArrayStream* factory, ArrowSchema& schema) {
  auto* q = reinterpret_cast<BatchQueue*>(factory);
  if (!arrow::export_schema(*q->schema, &schema)) schema.release = nullptr;
}

// The framed IPC schema message, base64-encoded, as Arrow's Parquet
// integration stores it.
std::string encoded_arrow_schema(const arrow::SchemaPtr& schema) {
  arrow::ipc::Encoder encoder(schema);
  std::string framed;
  arrow::ipc::append_framed(encoder.schema_message(), framed);
  return base64(framed);
}

// Uploads a finished local file to the object path: one request for a small
// file, a multipart upload (completed last) for a larger one.
objstore::Status upload_file(objstore::ObjectStore& store, std::string_view path,
                             const fs::path& file, const std::function<void()>& on_step) {
  auto unreadable = [&](std::string_view why) {
    return std::unexpected(objstore::Error{
        objstore::ErrorKind::Other, fmt::format("staged Parquet file {}", why), std::string(path)});
  };
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  if (!in || ec) return unreadable("is unreadable");
  std::string chunk(kUploadChunk, '\0');
  // Every byte of the staged file must reach the store: a short read would
  // otherwise publish a truncated object as a complete one.
  if (size <= kUploadChunk) {
    in.read(chunk.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size)
      return unreadable("was cut short while uploading");
    chunk.resize(static_cast<std::size_t>(size));
    if (on_step) on_step();
    auto put = store.put(path, chunk, {});
    if (!put) return std::unexpected(std::move(put.error()));
    return {};
  }
  auto upload = store.put_multipart(path, {});
  if (!upload) return std::unexpected(std::move(upload.error()));
  std::uint64_t sent = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (on_step) on_step();
    if (auto w = (*upload)->write(std::string_view(chunk.data(), got)); !w) {
      // The write's failure is the one reported; the abort is best effort.
      (void)(*upload)->abort();
      return w;
    }
    sent += got;
  }
  if (in.bad() || sent != size) {
    // The short read is the one reported; the abort is best effort.
    (void)(*upload)->abort();
    return unreadable("was cut short while uploading");
  }
  auto done = (*upload)->complete();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Whether two types lay out values alike and differ at most in names,
// nullability, metadata or a time zone: then the declared type can simply
// replace the one the engine reported.
bool same_layout(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case arrow::TypeId::Timestamp:
    case arrow::TypeId::Time32:
    case arrow::TypeId::Time64:
    case arrow::TypeId::Duration: return a.unit() == b.unit();
    case arrow::TypeId::Decimal128:
    case arrow::TypeId::Decimal256: return a.precision() == b.precision() && a.scale() == b.scale();
    case arrow::TypeId::FixedSizeBinary: return a.width() == b.width();
    case arrow::TypeId::Dictionary:
      return same_layout(*a.index_type(), *b.index_type()) &&
             same_layout(*a.value_type(), *b.value_type());
    default: break;
  }
  if (a.id() == arrow::TypeId::FixedSizeList && a.width() != b.width()) return false;
  if (a.children().size() != b.children().size()) return false;
  for (std::size_t i = 0; i < a.children().size(); ++i) {
    if (!same_layout(*a.children()[i]->type(), *b.children()[i]->type())) return false;
  }
  return true;
}

// The engine's name of a fixed-size list's element type, for the cast that
// turns the lists Parquet gives back into arrays again.
std::optional<std::string_view> engine_element_type(const arrow::DataType& element) {
  switch (element.id()) {
    case arrow::TypeId::Boolean: return "BOOLEAN";
    case arrow::TypeId::Int8: return "TINYINT";
    case arrow::TypeId::Int16: return "SMALLINT";
    case arrow::TypeId::Int32: return "INTEGER";
    case arrow::TypeId::Int64: return "BIGINT";
    case arrow::TypeId::UInt8: return "UTINYINT";
    case arrow::TypeId::UInt16: return "USMALLINT";
    case arrow::TypeId::UInt32: return "UINTEGER";
    case arrow::TypeId::UInt64: return "UBIGINT";
    case arrow::TypeId::Float32: return "FLOAT";
    case arrow::TypeId::Float64: return "DOUBLE";
    default: return std::nullopt;
  }
}

// Replaces each column's type by the declared one: DuckDB hands FLOAT[N]
// back from Parquet as FLOAT[] and names list children its own way.
StorageResult<arrow::RecordBatch> restamp(const arrow::RecordBatch& batch,
                                          const arrow::SchemaPtr& declared, std::string_view path,
                                          std::string_view prefix) {
  if (batch.num_columns() != declared->num_fields()) {
    return storage_fail(
        layout(path, prefix, "column count differs from the embedded Arrow schema"));
  }
  std::vector<arrow::Array> columns;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const arrow::Array& col = batch.column(i);
    const arrow::DataTypePtr& want = declared->field(i)->type();
    if (col.type()->equals(*want)) {
      columns.push_back(col);
    } else if (same_layout(*col.type(), *want)) {
      auto data = std::make_shared<arrow::ArrayData>(*col.data());
      data->type = want;
      columns.emplace_back(std::move(data));
    } else {
      auto cast = arrow::cast(col, want);
      if (!cast) return storage_fail(layout(path, prefix, cast.error().display()));
      columns.push_back(std::move(*cast));
    }
  }
  auto made = arrow::RecordBatch::make(declared, std::move(columns));
  if (!made) return storage_fail(layout(path, prefix, made.error().display()));
  return std::move(*made);
}

// Reads a local Parquet file with the engine: the embedded Arrow schema,
// then every batch cast back to it.
StorageResult<std::vector<arrow::RecordBatch>> read_local_file(engine::Engine& eng,
                                                               const fs::path& file,
                                                               std::string_view path,
                                                               std::string_view open_prefix,
                                                               std::string_view read_prefix) {
  db::UnscopedSection whole_object;
  auto conn = eng.connect();
  if (!conn) return storage_fail(layout(path, open_prefix, conn.error().display()));
  std::string literal = quote_sql(file.string());
  arrow::SchemaPtr declared;
  std::vector<std::string> select;
  try {
    auto& con = engine::duckdb_of(**conn);
    auto meta = con.Query(
        fmt::format("SELECT decode(value) FROM parquet_kv_metadata({}) WHERE decode(key) = '{}'",
                    literal, kArrowSchemaKey));
    if (meta->HasError()) return storage_fail(layout(path, open_prefix, meta->GetError()));
    if (meta->RowCount() > 0) {
      auto bytes = unbase64(meta->GetValue(0, 0).ToString());
      if (!bytes)
        return storage_fail(layout(path, open_prefix, "the embedded Arrow schema is not base64"));
      auto schema = arrow::ipc::read_schema(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
      if (!schema) return storage_fail(layout(path, open_prefix, schema.error().display()));
      declared = *schema;
    }
  } catch (const std::exception& e) {
    return storage_fail(layout(path, open_prefix, engine_text(e)));
  }
  std::string columns = "*";
  if (declared) {
    columns.clear();
    for (std::size_t i = 0; i < declared->num_fields(); ++i) {
      const auto& f = declared->field(i);
      std::string name = "\"";
      for (char c : f->name()) {
        name.push_back(c);
        if (c == '"') name.push_back('"');
      }
      name += "\"";
      if (i > 0) columns += ", ";
      const auto& type = f->type();
      auto element = type->id() == arrow::TypeId::FixedSizeList
                         ? engine_element_type(*type->value_field()->type())
                         : std::nullopt;
      if (element) {
        columns += fmt::format("CAST({} AS {}[{}]) AS {}", name, *element, type->width(), name);
      } else {
        columns += name;
      }
    }
  }
  auto stream =
      (*conn)->query_arrow(fmt::format("SELECT {} FROM read_parquet({})", columns, literal));
  if (!stream) return storage_fail(layout(path, open_prefix, stream.error().display()));
  ArrowArrayStream raw = stream->release();
  auto contents = arrow::import_stream(&raw);
  if (!contents) return storage_fail(layout(path, read_prefix, contents.error().display()));
  std::vector<arrow::RecordBatch> out;
  for (auto& batch : contents->batches) {
    if (batch.num_rows() == 0) continue;
    if (!declared) {
      out.push_back(std::move(batch));
      continue;
    }
    auto stamped = restamp(batch, declared, path, read_prefix);
    if (!stamped) return storage_fail(std::move(stamped.error()));
    out.push_back(std::move(*stamped));
  }
  return out;
}

// The row count of a local Parquet file, from its footer.
StorageResult<std::uint64_t> local_row_count(engine::Engine& eng, const fs::path& file,
                                             std::string_view path, std::string_view prefix) {
  auto conn = eng.connect();
  if (!conn) return storage_fail(unread(path, prefix, conn.error().display()));
  try {
    auto result = engine::duckdb_of(**conn).Query(
        fmt::format("SELECT num_rows FROM parquet_file_metadata({})", quote_sql(file.string())));
    if (result->HasError()) {
      if (engine_side(result->GetErrorType()))
        return storage_fail(unread(path, prefix, result->GetError()));
      return storage_fail(layout(path, prefix, result->GetError()));
    }
    if (result->RowCount() == 0) return storage_fail(layout(path, prefix, "no file metadata"));
    return static_cast<std::uint64_t>(result->GetValue(0, 0).GetValue<int64_t>());
  } catch (const std::exception& e) {
    return storage_fail(layout(path, prefix, engine_text(e)));
  }
}

StorageResult<StagedFile> stage_bytes(const ParquetContext& context, std::string_view bytes,
                                      std::string_view path, std::string_view prefix) {
  StagedFile staged{staging_path(context)};
  std::ofstream out(staged.path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return storage_fail(unread(path, prefix, "cannot stage the object on local disk"));
  return staged;
}

}  // namespace

struct StorageWriter::Impl {
  ObjectStoreHandle handle;
  std::string path;
  arrow::SchemaPtr schema;
  StagedFile staged;
  std::shared_ptr<BatchQueue> queue{};
  std::unique_ptr<engine::Connection> conn{};
  std::thread encoder{};
  std::mutex result_mutex{};
  std::optional<std::string> failure{};  // the engine's error text
  bool closed = false;
  std::function<void()> on_upload_step{};

  void stop(bool abort) {
    {
      std::lock_guard lock(queue->mutex);
      if (abort)
        queue->aborted = true;
      else
        queue->finished = true;
    }
    queue->changed.notify_all();
    if (encoder.joinable()) encoder.join();
  }
};

StorageWriter::StorageWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StorageWriter::~StorageWriter() {
  if (impl_ && !impl_->closed) impl_->stop(true);
}

StorageResult<std::unique_ptr<StorageWriter>> StorageWriter::open(const ParquetContext& context,
                                                                  const ObjectStoreHandle& handle,
                                                                  arrow::SchemaPtr schema) {
  auto path = handle.url().object_path();
  if (!path) return storage_fail(std::move(path.error()));
  constexpr std::string_view kInit = "Parquet writer init: ";
  auto eng = engine_of(context, *path, kInit);
  if (!eng) return storage_fail(std::move(eng.error()));
  auto conn = (*eng)->connect();
  if (!conn) return storage_fail(layout(*path, kInit, conn.error().display()));

  std::unique_ptr<Impl> impl(new Impl{handle, *path, schema, StagedFile{staging_path(context)}});
  impl->queue = std::make_shared<BatchQueue>();
  impl->queue->schema = schema;
  impl->conn = std::move(*conn);
  impl->on_upload_step = context.on_upload_step;
  std::string arrow_schema = encoded_arrow_schema(schema);

  // The engine checks the schema at bind time; a schema it cannot take fails
  // here, before any batch is accepted.
  Impl* raw = impl.get();
  std::promise<std::optional<std::string>> bound;
  auto bound_future = bound.get_future();
  impl->encoder = std::thread([raw, arrow_schema, bound = std::move(bound)]() mutable {
    db::UnscopedSection already_filtered;
    bool reported = false;
    try {
      auto& con = engine::duckdb_of(*raw->conn);
      auto rel = con.TableFunction(
          "arrow_scan_dumb",
          {duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(raw->queue.get())),
           duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&queue_produce)),
           duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&queue_factory_schema))});
      bound.set_value(std::nullopt);
      reported = true;
      duckdb::case_insensitive_map_t<duckdb::vector<duckdb::Value>> options;
      options["compression"] = {duckdb::Value("zstd")};
      options["compression_level"] = {duckdb::Value::BIGINT(1)};
      options["row_group_size"] = {
          duckdb::Value::BIGINT(static_cast<int64_t>(kParquetRowGroupRows))};
      duckdb::child_list_t<duckdb::Value> kv;
      kv.emplace_back(std::string(kArrowSchemaKey), duckdb::Value(arrow_schema));
      options["kv_metadata"] = {duckdb::Value::STRUCT(std::move(kv))};
      rel->WriteParquet(raw->staged.path.string(), options);
    } catch (const std::exception& e) {
      std::string text = engine_text(e);
      if (!reported) bound.set_value(text);
      std::lock_guard lock(raw->result_mutex);
      raw->failure = text;
      // Unblock a writer waiting for room in the queue.
      {
        std::lock_guard qlock(raw->queue->mutex);
        raw->queue->aborted = true;
      }
      raw->queue->changed.notify_all();
    }
  });
  if (auto bind_error = bound_future.get()) {
    impl->stop(true);
    return storage_fail(layout(*path, kInit, *bind_error));
  }
  return std::unique_ptr<StorageWriter>(new StorageWriter(std::move(impl)));
}

StorageResult<void> StorageWriter::write(const arrow::RecordBatch& batch) {
  constexpr std::string_view kWrite = "Parquet write: ";
  Impl& s = *impl_;
  if (s.closed) return storage_fail(layout(s.path, kWrite, "the writer is closed"));
  if (!batch.schema()->equals(*s.schema)) {
    return storage_fail(layout(s.path, kWrite,
                               fmt::format("batch schema {} does not match the writer's schema {}",
                                           batch.schema()->to_string(), s.schema->to_string())));
  }
  // The engine cuts row groups only between the pieces it is handed, so the
  // batch is sliced where a row group must end.
  std::vector<ArrowArray> pieces;
  auto release_pieces = [&] {
    for (auto& p : pieces) {
      if (p.release) p.release(&p);
    }
  };
  std::uint64_t at = rows_;
  for (std::int64_t offset = 0; offset < batch.num_rows();) {
    auto room = static_cast<std::int64_t>(kParquetRowGroupRows - at % kParquetRowGroupRows);
    std::int64_t length = std::min(room, batch.num_rows() - offset);
    ArrowArray exported;
    if (auto st = arrow::export_record_batch(batch.slice(offset, length), &exported); !st) {
      release_pieces();
      return storage_fail(layout(s.path, kWrite, st.error().display()));
    }
    pieces.push_back(exported);
    offset += length;
    at += static_cast<std::uint64_t>(length);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::unique_lock lock(s.queue->mutex);
    s.queue->changed.wait(lock,
                          [&] { return s.queue->aborted || s.queue->items.size() < kQueueDepth; });
    if (s.queue->aborted) {
      lock.unlock();
      for (std::size_t j = i; j < pieces.size(); ++j) pieces[j].release(&pieces[j]);
      std::lock_guard rlock(s.result_mutex);
      return storage_fail(layout(s.path, kWrite, s.failure.value_or("the writer failed")));
    }
    s.queue->items.push_back(pieces[i]);
    lock.unlock();
    s.queue->changed.notify_all();
  }
  rows_ += static_cast<std::uint64_t>(batch.num_rows());
  return {};
}

StorageResult<std::uint64_t> StorageWriter::close() {
  constexpr std::string_view kClose = "Parquet close: ";
  Impl& s = *impl_;
  if (s.closed) return storage_fail(layout(s.path, kClose, "the writer is closed"));
  s.closed = true;
  s.stop(false);
  {
    std::lock_guard lock(s.result_mutex);
    if (s.failure) return storage_fail(layout(s.path, kClose, *s.failure));
  }
  // A store on the staging disk's own file system takes the file as it is;
  // any other gets its bytes.
  if (s.on_upload_step) s.on_upload_step();
  auto adopted = s.handle.store()->adopt_file(s.path, s.staged.path);
  if (!adopted) return storage_fail(layout(s.path, kClose, adopted.error().display()));
  if (*adopted) return rows_;
  if (auto up = upload_file(*s.handle.store(), s.path, s.staged.path, s.on_upload_step); !up) {
    return storage_fail(layout(s.path, kClose, up.error().display()));
  }
  return rows_;
}

StorageResult<std::vector<arrow::RecordBatch>> read_parquet_table(const ParquetContext& context,
                                                                  const ObjectStoreHandle& handle) {
  auto path = handle.url().object_path();
  if (!path) return storage_fail(std::move(path.error()));
  constexpr std::string_view kOpen = "Parquet reader builder: ";
  auto eng = engine_of(context, *path, kOpen);
  if (!eng) return storage_fail(std::move(eng.error()));
  auto bytes = handle.get(*path);
  if (!bytes) return storage_fail(layout(*path, kOpen, bytes.error().display()));
  auto staged = stage_bytes(context, *bytes, *path, kOpen);
  if (!staged) return storage_fail(std::move(staged.error()));
  return read_local_file(**eng, staged->path, *path, kOpen, "Parquet batch read: ");
}

StorageResult<std::uint64_t> read_parquet_row_count(const ParquetContext& context,
                                                    const ObjectStoreHandle& handle) {
  auto path = handle.url().object_path();
  if (!path) return storage_fail(std::move(path.error()));
  constexpr std::string_view kMeta = "Parquet metadata read: ";
  auto eng = engine_of(context, *path, kMeta);
  if (!eng) return storage_fail(std::move(eng.error()));
  auto bytes = handle.get(*path);
  if (!bytes) return storage_fail(std::move(bytes.error()));
  auto staged = stage_bytes(context, *bytes, *path, kMeta);
  if (!staged) return storage_fail(std::move(staged.error()));
  return local_row_count(**eng, staged->path, *path, kMeta);
}

StorageResult<std::optional<std::uint64_t>> probe_parquet_row_count(
    const ParquetContext& context, const ObjectStoreHandle& handle) {
  auto count = read_parquet_row_count(context, handle);
  if (count) return std::optional<std::uint64_t>(*count);
  if (count.error().is<StorageError::NotFound>() || count.error().is<StorageError::Layout>()) {
    return std::optional<std::uint64_t>();
  }
  return storage_fail(std::move(count.error()));
}

StorageResult<std::vector<arrow::RecordBatch>> read_parquet_bytes(const ParquetContext& context,
                                                                  std::string_view bytes) {
  constexpr std::string_view kBytes = "<bytes>";
  constexpr std::string_view kRead = "Parquet read: ";
  auto eng = engine_of(context, kBytes, kRead);
  if (!eng) return storage_fail(std::move(eng.error()));
  auto staged = stage_bytes(context, bytes, kBytes, kRead);
  if (!staged) return storage_fail(std::move(staged.error()));
  return read_local_file(**eng, staged->path, kBytes, kRead, kRead);
}

}  // namespace tavro::storage

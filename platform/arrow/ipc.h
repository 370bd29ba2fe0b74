// The Arrow IPC stream format (metadata version V5): each message is the
// continuation marker 0xFFFFFFFF, a little-endian int32 metadata length, the
// Message flatbuffer padded to 8 bytes, then the body whose buffers start on
// 64-byte boundaries; the stream ends with 0xFFFFFFFF 0x00000000.
//
// Two forms are offered: whole streams (StreamWriter / StreamReader), and
// single messages split into their metadata flatbuffer and body
// (Encoder / Decoder), which is how Flight carries them (data_header and
// data_body).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/arrow.h"

namespace tavro::arrow::ipc {

// One IPC message: the Message flatbuffer (no framing) and its body.
struct EncodedMessage {
  std::string metadata;
  std::string body;
};

// One IPC message whose body stays where it lies, for a transport that sends
// memory in place: each piece points into the batch's buffers (or into a
// rewritten copy, such as a bitmap shifted to a byte boundary) and is
// followed by `padding` zero bytes. `owner` keeps every piece's memory alive
// for as long as it is held.
struct BodyPiece {
  const std::uint8_t* data;  // null when size is 0
  std::int64_t size;
  std::int64_t padding;
};
struct ReferencedMessage {
  std::string metadata;
  std::vector<BodyPiece> pieces;
  std::int64_t body_size = 0;
  std::shared_ptr<const void> owner;
};

// Encodes the messages of one stream: the schema, then per batch the
// dictionary messages it needs (new or changed dictionaries, written as
// replacements) and its record batch.
class StreamWriter;

class Encoder {
 public:
  explicit Encoder(SchemaPtr schema);
  const SchemaPtr& schema() const { return schema_; }
  EncodedMessage schema_message() const;
  [[nodiscard]] Result<std::vector<EncodedMessage>> batch_messages(const RecordBatch& batch);
  // The same messages with their bodies referenced, not copied.
  [[nodiscard]] Result<std::vector<ReferencedMessage>> batch_messages_in_place(
      const RecordBatch& batch);

 private:
  friend class StreamWriter;
  // A message body being assembled (defined where the encoding lives).
  struct Body;
  // Called once per message with its metadata and its body.
  using MessageSink = std::function<void(std::string metadata, Body& body)>;
  [[nodiscard]] Status encode_batch(const RecordBatch& batch, const MessageSink& sink);

  SchemaPtr schema_;
  // Dictionary id -> the dictionary last sent under it.
  std::map<std::int64_t, ArrayDataPtr> sent_;
};

// Appends the framed form of a message (marker, length, padded metadata,
// body) or the end-of-stream marker.
void append_framed(const EncodedMessage& message, std::string& out);
void append_end_of_stream(std::string& out);

class StreamWriter {
 public:
  explicit StreamWriter(SchemaPtr schema);
  // The batch must have the writer's schema.
  [[nodiscard]] Status write(const RecordBatch& batch);
  // The stream bytes, ending with the end-of-stream marker.
  std::string finish();

 private:
  Encoder encoder_;
  std::string out_;
};

// The whole stream for a schema and batches (a bare schema when empty).
[[nodiscard]] Result<std::string> encode_stream(const SchemaPtr& schema,
                                                std::span<const RecordBatch> batches);

// Decodes messages one at a time; keeps the schema and dictionaries between
// them. The body buffer is kept alive by the arrays that point into it.
class Decoder {
 public:
  // nullptr until a schema message was consumed.
  const SchemaPtr& schema() const { return schema_; }
  // A record batch for a record batch message, nullopt for a schema or
  // dictionary message.
  [[nodiscard]] Result<std::optional<RecordBatch>> consume(std::span<const std::uint8_t> metadata,
                                                           const BufferPtr& body);

 private:
  SchemaPtr schema_;
  std::map<std::int64_t, ArrayDataPtr> dictionaries_;
  // Dictionary-encoded fields in pre-order: id and value type.
  std::vector<std::pair<std::int64_t, DataTypePtr>> dictionary_fields_;
};

class StreamReader {
 public:
  // Reads up to and including the schema message.
  [[nodiscard]] static Result<StreamReader> open(BufferPtr stream);
  const SchemaPtr& schema() const { return decoder_.schema(); }
  // nullopt at the end-of-stream marker or the end of the bytes.
  [[nodiscard]] Result<std::optional<RecordBatch>> next();

 private:
  StreamReader() = default;
  // The next message's metadata and body; nullopt at the end.
  Result<std::optional<std::pair<std::span<const std::uint8_t>, BufferPtr>>> read_message();
  BufferPtr stream_;
  std::int64_t pos_ = 0;
  bool done_ = false;
  Decoder decoder_;
};

// A whole stream from bytes (copied once into aligned memory).
[[nodiscard]] Result<StreamContents> decode_stream(std::span<const std::uint8_t> bytes);
// The schema of a stream; nothing after the schema message is read.
[[nodiscard]] Result<SchemaPtr> read_schema(std::span<const std::uint8_t> bytes);

// Splits a batch into consecutive row slices of about `target_bytes` each
// (by the batch's average row size), so that each encodes to one Flight data
// message near the target. A batch under the target comes back whole.
inline constexpr std::int64_t kDefaultFlightMessageBytes = 2 * 1024 * 1024;
std::vector<RecordBatch> split_for_flight(const RecordBatch& batch,
                                          std::int64_t target_bytes = kDefaultFlightMessageBytes);

}  // namespace tavro::arrow::ipc

// The IPC reader on messages the writer never makes: batches that come
// before their dictionary, and metadata that lies about the body. Malformed
// messages are made by rebuilding a good message's flatbuffer with one part
// changed.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/format/Message_generated.h"
#include "platform/arrow/ipc.h"
#include "platform/arrow/testing/test_sample.h"
#include "tests/support/assert_ok.h"

namespace tavro::arrow {
namespace {

namespace fb = org::apache::arrow::flatbuf;
using testing::ok;
using testing::strs;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

BufferPtr buffer_of(const std::string& s) {
  return Buffer::copy_of(s.data(), static_cast<std::int64_t>(s.size()));
}

// A record batch message rebuilt with only the first `nodes` field nodes and
// `buffers` buffers, and optionally one buffer moved.
struct Rebuild {
  std::optional<std::size_t> nodes{};
  std::optional<std::size_t> buffers{};
  std::optional<std::size_t> moved_buffer{};
  std::int64_t offset = 0, length = 0;
};

std::string rebuild_batch(const std::string& metadata, const Rebuild& how) {
  const auto* msg = fb::GetMessage(metadata.data());
  const auto* rb = msg->header_as_RecordBatch();
  std::vector<fb::FieldNode> nodes;
  for (const auto* n : *rb->nodes()) nodes.push_back(*n);
  std::vector<fb::Buffer> buffers;
  for (const auto* b : *rb->buffers()) buffers.push_back(*b);
  if (how.nodes) nodes.resize(*how.nodes);
  if (how.buffers) buffers.resize(*how.buffers);
  if (how.moved_buffer) buffers[*how.moved_buffer] = fb::Buffer(how.offset, how.length);
  flatbuffers::FlatBufferBuilder b;
  auto batch = fb::CreateRecordBatch(b, rb->length(), b.CreateVectorOfStructs(nodes),
                                     b.CreateVectorOfStructs(buffers));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                             batch.Union(), msg->bodyLength()));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// The stream format lets a batch whose dictionary-encoded column is all
// null come before any dictionary for that column: it reads as nulls, and a
// dictionary sent later applies from then on. A column with a value still
// needs its dictionary first.
TEST(IpcReader, AllNullDictionaryColumnMayPrecedeItsDictionary) {
  auto type = dictionary(int8(), utf8());
  auto s = schema({field("d", type)});
  ipc::Encoder enc(s);
  ipc::Decoder dec;
  ASSERT_TRUE(dec.consume(bytes_of(enc.schema_message().metadata), nullptr));

  auto nulls = ok(RecordBatch::make(s, {ok(make_null_array(type, 3))}));
  auto first = ok(enc.batch_messages(nulls));
  ASSERT_EQ(first.size(), 2u);  // its (empty) dictionary, then the batch
  auto got = dec.consume(bytes_of(first[1].metadata), buffer_of(first[1].body));
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->num_rows(), 3);
  EXPECT_EQ((*got)->column(0).null_count(), 3);

  auto values = ok(RecordBatch::make(
      s, {ok(make_dictionary_array(type, ok(make_array<std::int8_t>(int8(), {1, std::nullopt, 0})),
                                   ok(make_string_array(utf8(), strs({"a", "b"})))))}));
  auto later = ok(enc.batch_messages(values));
  ASSERT_EQ(later.size(), 2u);
  for (const auto& m : later) {
    auto r = dec.consume(bytes_of(m.metadata), buffer_of(m.body));
    ASSERT_OK(r);
    if (*r) {
      EXPECT_EQ((*r)->column(0).value_to_string(0), "b");
      EXPECT_TRUE((*r)->column(0).is_null(1));
      EXPECT_EQ((*r)->column(0).value_to_string(2), "a");
    }
  }

  // A fresh stream whose first batch has a value but no dictionary yet.
  ipc::Encoder enc2(s);
  ipc::Decoder dec2;
  ASSERT_TRUE(dec2.consume(bytes_of(enc2.schema_message().metadata), nullptr));
  auto messages = ok(enc2.batch_messages(values));
  auto refused = dec2.consume(bytes_of(messages[1].metadata), buffer_of(messages[1].body));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refers to dictionary 0 that was never sent"),
            std::string::npos)
      << refused.error().display();
}

// Metadata that promises less than the schema needs, or buffers outside the
// body, is refused with the facts: how many there are and how many are
// needed, where the buffer lies and how long the body is.
TEST(IpcReader, MetadataThatDoesNotFitTheSchemaOrBodyIsRefused) {
  // Two field nodes; buffers: validity and values, then validity, offsets
  // and data.
  auto s = schema({field("n", int64()), field("s", utf8())});
  auto batch =
      ok(RecordBatch::make(s, {ok(make_array<std::int64_t>(int64(), {1, 2, 3, 4})),
                               ok(make_string_array(utf8(), strs({"a", "bc", "", "d"})))}));
  ipc::Encoder enc(s);
  auto good = ok(enc.batch_messages(batch)).back();
  const auto body_size = static_cast<std::int64_t>(good.body.size());
  struct Case {
    const char* name;
    Rebuild how;
    std::string expect;
  };
  const Case cases[] = {
      {"one field node", {.nodes = 1}, "record batch has 1 field nodes, its schema needs 2"},
      {"three buffers", {.buffers = 3}, "record batch has 3 buffers, its schema needs 5"},
      {"no buffers", {.buffers = 0}, "record batch has 0 buffers, its schema needs 5"},
      {"buffer runs past the body",
       {.moved_buffer = 1, .offset = body_size - 8, .length = 64},
       fmt::format("buffer 1 (offset {}, length 64) lies outside the message body of {} bytes",
                   body_size - 8, body_size)},
      {"buffer starts past the body",
       {.moved_buffer = 4, .offset = body_size + 64, .length = 1},
       fmt::format("buffer 4 (offset {}, length 1) lies outside the message body", body_size + 64)},
  };
  for (const auto& c : cases) {
    ipc::Decoder dec;
    ASSERT_TRUE(dec.consume(bytes_of(enc.schema_message().metadata), nullptr));
    auto r = dec.consume(bytes_of(rebuild_batch(good.metadata, c.how)), buffer_of(good.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().display();
  }
  // The unchanged rebuild reads back: the cases fail for their one change.
  ipc::Decoder dec;
  ASSERT_TRUE(dec.consume(bytes_of(enc.schema_message().metadata), nullptr));
  auto same = dec.consume(bytes_of(rebuild_batch(good.metadata, {})), buffer_of(good.body));
  ASSERT_OK(same);
}

// A stream's first four bytes are the continuation marker or, in streams
// from before it, the metadata length. Anything else is named as a bad
// marker; a continued length out of range keeps its own text.
TEST(IpcReader, BadContinuationMarkerIsNamed) {
  auto batch = testing::sample_batch();
  auto good = ok(ipc::encode_stream(batch.schema(), std::span(&batch, 1)));
  struct Case {
    const char* name;
    std::uint32_t first, second;
    const char* expect;
  };
  const Case cases[] = {
      {"negative old-format length", 0xFEFFFFFFu, 0, "bad continuation marker 0xFEFFFFFF"},
      {"too long old-format length", 0x7F7F7F7Fu, 0, "bad continuation marker 0x7F7F7F7F"},
      {"continued huge length", 0xFFFFFFFFu, 0x7ffffff0u, "invalid message metadata length"},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    std::memcpy(bytes.data(), &c.first, 4);
    if (c.second) std::memcpy(bytes.data() + 4, &c.second, 4);
    auto r = ipc::decode_stream(bytes_of(bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace tavro::arrow

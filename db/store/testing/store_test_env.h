#pragma once

// Test-only: a result store over a given catalog and result root, as the
// store tests and the crash writer child both open it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/storage/testing/storage_test_support.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "platform/engine/engine.h"

namespace tavro::store::testing {

// A registry for the root URL: the root's directory for a file root, the
// S3 emulator's settings for an s3 root.
inline std::shared_ptr<storage::StorageRegistry> registry_for(const std::string& root) {
  storage::RegistryOptions o;
  o.result_root = storage::StorageUrl::parse(root).value();
  if (root.starts_with("file://")) {
    o.local_directories = {root.substr(7)};
  } else {
    o.cloud = storage::CloudConfig{storage::testing::s3_settings()};
  }
  return std::make_shared<storage::StorageRegistry>(std::move(o));
}

// A fresh result root: a new folder `dir` under the system's temporary
// directory, named after `prefix`, for a local root; a new prefix of the S3
// emulator's bucket otherwise (`dir` left empty).
inline std::string fresh_root(storage::testing::Backend kind, std::string_view prefix,
                              std::filesystem::path& dir) {
  if (kind == storage::testing::Backend::Local) {
    dir = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
          fmt::format("{}-{}", prefix, storage::testing::unique_name());
    std::filesystem::create_directories(dir);
    return "file://" + dir.string();
  }
  return fmt::format("s3://{}/{}", storage::testing::required("s3rver", "TAVRO_TEST_S3_BUCKET"),
                     storage::testing::unique_name());
}

inline FinishInputs finish_inputs() {
  return FinishInputs{{InputAnchor{"src", "v1", AnchorKind::SourceVersion}},
                      ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}},
                      materialization_env_host()};
}

inline std::vector<EmbeddingPair> embedding_rows(std::size_t n, std::int32_t width) {
  std::vector<EmbeddingPair> rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(static_cast<std::size_t>(width));
    for (std::int32_t k = 0; k < width; ++k)
      v[static_cast<std::size_t>(k)] = static_cast<float>(i) + 0.25f * k;
    rows.emplace_back(fmt::format("r{}", i), std::move(v));
  }
  return rows;
}

// A ready embedding table of two rows, two wide, model "m", with one base
// segment; its row.
inline catalog::ResultTableRow write_ready_table(ResultStore& store, const std::string& name) {
  NewResultTable q;
  q.table_name = name;
  q.source_id = "src";
  q.model = "m";
  auto row = store.write_table(q, 2, embedding_rows(2, 2), finish_inputs());
  EXPECT_TRUE(row) << row.error().display();
  return *row;
}

}  // namespace tavro::store::testing

namespace tavro::store::testing {

// A stream of the batches that then fails with the message, as a query
// that breaks mid-way does.
inline engine::ArrowStream failing_after(arrow::SchemaPtr schema,
                                         std::vector<arrow::RecordBatch> batches,
                                         std::string message) {
  struct State {
    ArrowArrayStream inner;
    std::string message;
  };
  ArrowArrayStream inner;
  if (!arrow::export_stream(schema, std::move(batches), &inner)) return engine::ArrowStream();
  ArrowArrayStream s{};
  s.private_data = new State{inner, std::move(message)};
  s.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) {
    auto* st = static_cast<State*>(self->private_data);
    return st->inner.get_schema(&st->inner, out);
  };
  s.get_next = [](ArrowArrayStream* self, ArrowArray* out) {
    auto* st = static_cast<State*>(self->private_data);
    if (int rc = st->inner.get_next(&st->inner, out); rc != 0) return rc;
    return out->release ? 0 : 5;  // EIO where the stream would have ended
  };
  s.get_last_error = [](ArrowArrayStream* self) -> const char* {
    return static_cast<State*>(self->private_data)->message.c_str();
  };
  s.release = [](ArrowArrayStream* self) {
    auto* st = static_cast<State*>(self->private_data);
    st->inner.release(&st->inner);
    delete st;
    self->release = nullptr;
  };
  return engine::ArrowStream(s);
}

// An int64 column "a" of the values [from, to).
inline arrow::RecordBatch int_batch(std::int64_t from, std::int64_t to) {
  std::vector<std::optional<std::int64_t>> v;
  for (std::int64_t i = from; i < to; ++i) v.emplace_back(i);
  auto schema = std::make_shared<arrow::Schema>(
      std::vector<arrow::FieldPtr>{arrow::field("a", arrow::int64())});
  return arrow::RecordBatch::make(schema,
                                  {arrow::make_array<std::int64_t>(arrow::int64(), v).value()})
      .value();
}

// Inference output as the model operators produce it: every fifth row
// failed; vectors of width 3 with a non-null element.
inline arrow::RecordBatch inference_batch(std::int64_t from, std::int64_t to) {
  std::vector<std::optional<std::string>> ids, sources, models, status;
  std::vector<float> flat;
  for (std::int64_t i = from; i < to; ++i) {
    ids.emplace_back(fmt::format("r{}", i));
    sources.emplace_back("src");
    models.emplace_back("m");
    status.emplace_back(i % 5 == 0 ? "error" : "ok");
    for (int k = 0; k < 3; ++k) flat.push_back(static_cast<float>(i + k));
  }
  auto schema = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::field("_row_id", arrow::utf8()), arrow::field("_source", arrow::utf8()),
      arrow::field("_model", arrow::utf8()), arrow::field("_status", arrow::utf8()),
      arrow::field("vector", arrow::embedding_type(3))});
  return arrow::RecordBatch::make(schema, {arrow::make_string_array(arrow::utf8(), ids).value(),
                                           arrow::make_string_array(arrow::utf8(), sources).value(),
                                           arrow::make_string_array(arrow::utf8(), models).value(),
                                           arrow::make_string_array(arrow::utf8(), status).value(),
                                           arrow::make_embedding_array(3, flat).value()})
      .value();
}

inline engine::ArrowStream stream_of(std::vector<arrow::RecordBatch> batches) {
  ArrowArrayStream s;
  auto schema = batches.front().schema();
  if (!arrow::export_stream(schema, std::move(batches), &s)) return engine::ArrowStream();
  return engine::ArrowStream(s);
}

}  // namespace tavro::store::testing

#include "query/inference/runner.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/telemetry/log.h"
#include "query/inference/output_adapters.h"
#include "query/inference/output_columns.h"

namespace tavro::query {

namespace {

constexpr std::string_view kTarget = "tavro::query::inference";

struct InputColumns {
  std::vector<arrow::Array> content;
  std::vector<arrow::Array> passthrough;
  arrow::Array key;
  arrow::Array ordinals;

  static Result<InputColumns> from_batch(const arrow::RecordBatch& batch,
                                         const InferenceSpec& spec) {
    auto column = [&](const std::string& name) -> Result<arrow::Array> {
      auto a = batch.column_by_name(name);
      if (!a)
        return fail(inference_error(fmt::format("Column '{}' not found in input batch", name)));
      return a;
    };
    InputColumns out;
    for (const auto& name : spec.content_columns) {
      auto a = column(name);
      if (!a) return fail(std::move(a.error()));
      out.content.push_back(std::move(*a));
    }
    auto key = column(spec.key_column);
    if (!key) return fail(std::move(key.error()));
    out.key = std::move(*key);
    for (const auto& name : spec.passthrough) {
      auto a = column(name);
      if (!a) return fail(std::move(a.error()));
      out.passthrough.push_back(std::move(*a));
    }
    auto ordinals = column(std::string(kOrdinalColumn));
    if (!ordinals) return fail(std::move(ordinals.error()));
    out.ordinals = std::move(*ordinals);
    return out;
  }

  InputColumns slice(std::int64_t offset, std::int64_t length) const {
    InputColumns out;
    for (const auto& a : content) out.content.push_back(a.slice(offset, length));
    for (const auto& a : passthrough) out.passthrough.push_back(a.slice(offset, length));
    out.key = key.slice(offset, length);
    out.ordinals = ordinals.slice(offset, length);
    return out;
  }
};

float to_millis(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<float>(s.count()) + static_cast<float>(ns.count()) / 1e9f) * 1000.0f;
}

class Runner {
 public:
  Runner(const InferenceSpec& spec, const InferenceContext& context,
         const arrow::SchemaPtr& output_schema, BatchChannel& output)
      : spec_(spec), context_(context), output_schema_(output_schema), output_(output) {}

  // False when the receiver is gone.
  bool run(BatchChannel& input) {
    auto first = input.receive();
    if (!first) return true;
    {
      log::Span span("inference.start");
      auto backend = context_.loader->load(spec_.source, spec_.task);
      if (!backend) return deliver(std::move(backend.error()));
      backend_ = std::move(*backend);
      auto adapter = adapter_for_task(spec_.task, adapter_facts(*backend_), spec_.embedding_dim);
      if (!adapter) return deliver(std::move(adapter.error()));
      adapter_ = std::move(*adapter);
    }
    model_text_ = spec_.source.display();
    sub_batch_ = std::max<std::uint64_t>(spec_.chunk.rows, 1);
    std::optional<Chunker> chunker;
    for (std::optional<BatchItem> item = std::move(first); item; item = input.receive()) {
      if (auto stopped = context_.request.stopped()) return deliver(std::move(*stopped));
      if (!*item) return deliver(std::move(item->error()));
      if (!chunker) {
        auto made = Chunker::make((*item)->schema());
        if (!made) return deliver(std::move(made.error()));
        chunker.emplace(std::move(*made));
      }
      auto chunks = chunker->push(**item);
      if (!chunks) return deliver(std::move(chunks.error()));
      for (const auto& chunk : *chunks) {
        auto r = process(chunk);
        if (!r) return deliver(std::move(r.error()));
        if (!*r) return false;
      }
    }
    if (chunker) {
      auto last = chunker->flush();
      if (!last) return deliver(std::move(last.error()));
      if (*last) {
        auto r = process(**last);
        if (!r) return deliver(std::move(r.error()));
        if (!*r) return false;
      }
    }
    return true;
  }

 private:
  // False when the receiver is gone.
  Result<bool> process(const arrow::RecordBatch& chunk) {
    auto columns = InputColumns::from_batch(chunk, spec_);
    if (!columns) return fail(std::move(columns.error()));
    const std::int64_t total = chunk.num_rows();
    std::int64_t offset = 0;
    while (offset < total) {
      if (auto stopped = context_.request.stopped()) return fail(std::move(*stopped));
      const auto n = std::min<std::int64_t>(total - offset, static_cast<std::int64_t>(sub_batch_));
      InputColumns slice = columns->slice(offset, n);
      const auto start = std::chrono::steady_clock::now();
      Result<PreparedChunk> prepared = fail(TavroError::other(""));
      {
        log::Span span("forward.prepare", {{"rows", n}});
        prepared = backend_->prepare(slice.content, spec_.task);
      }
      if (!prepared) return fail(std::move(prepared.error()));
      std::expected<BackendOutput, ForwardError> out;
      {
        ForwardPermit permit = backend_->admit_forward();
        log::Span span("forward.device", {{"rows", n}});
        out = backend_->forward(std::move(*prepared));
      }
      if (!out) {
        if (!out.error().out_of_memory()) {
          return fail(std::move(std::get<ForwardError::Failed>(out.error().value).error));
        }
        if (sub_batch_ < 2) {
          return fail(inference_error(
              fmt::format("out of memory at the minimum chunk: {}", out.error().display())));
        }
        sub_batch_ /= 2;
        log::warn(kTarget, "device out of memory, halving batch size",
                  {{"new_batch_size", sub_batch_}});
        continue;
      }
      const float latency = to_millis(std::chrono::steady_clock::now() - start);
      Result<arrow::RecordBatch> batch = fail(TavroError::other(""));
      {
        log::Span span("forward.output", {{"rows", n}});
        batch = build_output_batch(slice, std::move(*out), latency);
      }
      if (!batch) return fail(std::move(batch.error()));
      // A forward that ended after the statement did is not handed on.
      if (auto stopped = context_.request.stopped()) return fail(std::move(*stopped));
      if (context_.telemetry) {
        context_.telemetry->record_batch(*batch, model_text_,
                                         std::chrono::steady_clock::now() - start);
      }
      if (!output_.send(std::move(*batch))) return false;
      offset += n;
    }
    return true;
  }

  Result<arrow::RecordBatch> build_output_batch(const InputColumns& in, BackendOutput output,
                                                float latency_ms) {
    const auto rows = static_cast<std::uint64_t>(in.key.length());
    auto prefix =
        build_prefix_columns(in.key, spec_.key_column, spec_.source_id, latency_ms, model_text_,
                             output.row_status, output.row_errors, rows, in.ordinals);
    if (!prefix) return fail(std::move(prefix.error()));
    if (const auto nulls = prefix->front().null_count(); nulls > 0) {
      return fail(TavroError::InvalidKey{spec_.key_column, static_cast<std::uint64_t>(nulls)});
    }
    auto task_columns = adapter_->build_columns(std::move(output), rows);
    if (!task_columns) return fail(std::move(task_columns.error()));
    std::vector<arrow::Array> columns = std::move(*prefix);
    for (auto& a : *task_columns) columns.push_back(std::move(a));
    for (const auto& a : in.passthrough) columns.push_back(a);
    auto batch = arrow::RecordBatch::make(output_schema_, std::move(columns),
                                          static_cast<std::int64_t>(rows));
    if (!batch) {
      return fail(inference_error(
          fmt::format("Failed to build output batch: {}", batch.error().display())));
    }
    return batch;
  }

  bool deliver(TavroError error) {
    const bool stopping = context_.request.stopped().has_value();
    if (output_.send(fail(std::move(error)))) return true;
    // A statement that was stopped is expected to have gone.
    if (!stopping)
      log::warn(kTarget, "Failed to send inference error to receiver (query cancelled)");
    return false;
  }

  const InferenceSpec& spec_;
  const InferenceContext& context_;
  const arrow::SchemaPtr& output_schema_;
  BatchChannel& output_;
  std::shared_ptr<const ModelBackend> backend_;
  std::unique_ptr<OutputAdapter> adapter_;
  std::string model_text_;
  std::uint64_t sub_batch_ = 1;
};

}  // namespace

Status check_numbered_input(const arrow::Schema& schema) {
  for (std::string_view name : {kOrdinalColumn, kChunkColumn}) {
    const int i = schema.index_of(name);
    if (i < 0) {
      return fail(inference_error(
          fmt::format("inference input has no '{}' column: a model reads a numbered input", name)));
    }
    const auto& f = schema.field(static_cast<std::size_t>(i));
    if (f->type()->id() != arrow::TypeId::UInt64 || f->nullable()) {
      return fail(
          inference_error(fmt::format("inference input column '{}' must be UInt64 NOT NULL, "
                                      "found {}{}",
                                      name, f->type()->to_string(), f->nullable() ? " NULL" : "")));
    }
  }
  return {};
}

Result<Chunker> Chunker::make(arrow::SchemaPtr schema) {
  if (auto s = check_numbered_input(*schema); !s) return fail(std::move(s.error()));
  const int index = schema->index_of(kChunkColumn);
  return Chunker(std::move(schema), index);
}

Result<std::vector<arrow::RecordBatch>> Chunker::push(const arrow::RecordBatch& batch) {
  std::vector<arrow::RecordBatch> done;
  const arrow::Array& ids = batch.column(static_cast<std::size_t>(chunk_index_));
  if (ids.type()->id() != arrow::TypeId::UInt64) {
    return fail(inference_error(
        fmt::format("chunk id evaluated to {}, expected UInt64", ids.type()->to_string())));
  }
  const std::int64_t rows = batch.num_rows();
  std::int64_t i = 0;
  while (i < rows) {
    const std::uint64_t c = ids.value<std::uint64_t>(i);
    if (last_ && c < *last_) {
      return fail(inference_error(
          fmt::format("inference input is not in '{}' order: chunk {} arrived after chunk {}",
                      kChunkColumn, c, *last_)));
    }
    last_ = c;
    if (pending_id_ && *pending_id_ != c) {
      auto f = flush();
      if (!f) return fail(std::move(f.error()));
      if (*f) done.push_back(std::move(**f));
    }
    std::int64_t end = i + 1;
    while (end < rows && ids.value<std::uint64_t>(end) == c) ++end;
    pending_id_ = c;
    pending_.push_back(batch.slice(i, end - i));
    i = end;
  }
  return done;
}

Result<std::optional<arrow::RecordBatch>> Chunker::flush() {
  if (!pending_id_) return std::nullopt;
  std::vector<arrow::RecordBatch> pieces = std::move(pending_);
  pending_.clear();
  pending_id_.reset();
  if (pieces.size() == 1) return std::move(pieces.front());
  auto joined = arrow::concatenate_batches(schema_, pieces);
  if (!joined)
    return fail(inference_error(fmt::format("assembling a chunk: {}", joined.error().display())));
  return std::move(*joined);
}

void run_partition(const InferenceSpec& spec, const InferenceContext& context,
                   const arrow::SchemaPtr& output_schema, BatchChannel& input,
                   BatchChannel& output) {
  Runner runner(spec, context, output_schema, output);
  runner.run(input);
  // Nobody reads this partition's input any more.
  input.abandon();
  output.close();
}

}  // namespace tavro::query

#pragma once

// A model run over the rows of one relation, as one streaming chain: rows
// are numbered in arrival order (`_ordinal`), costed with the model's
// tokenizer, cut into chunks within the InferenceSpec's row and token budgets
// (`_chunk`), run by `partitions` runners (each with its own model handle
// and sub-batch size), and come back one output row per input row in
// `_ordinal` order: the seven prefix columns, the task's columns, then the
// passthrough columns.
//
// Planning (InferenceChain::plan) checks the input schema and fixes the
// output schema without loading a model or reading a row. A run owns its
// threads; the feeder pushes input batches (it waits while two are queued),
// the consumer pulls output batches. The first failure of any stage ends
// the run and is what the consumer receives next; batches it received
// before stay received. Dropping a run stops and joins its threads.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/inference/inference_spec.h"

namespace tavro::query {

class InferenceRun;

class InferenceChain {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const InferenceChain>> plan(
      arrow::SchemaPtr input_schema, InferenceSpec spec, InferenceContext context);

  const arrow::SchemaPtr& input_schema() const { return input_schema_; }
  const arrow::SchemaPtr& numbered_schema() const { return numbered_schema_; }
  const arrow::SchemaPtr& output_schema() const { return output_schema_; }
  const InferenceSpec& spec() const { return spec_; }
  const InferenceContext& context() const { return context_; }

  // The plan lines of the chain, top first: the inference operator, then
  // the numbering below it.
  std::vector<std::string> display_lines() const;

  [[nodiscard]] std::unique_ptr<InferenceRun> start() const;

 private:
  InferenceChain() = default;
  arrow::SchemaPtr input_schema_;
  arrow::SchemaPtr numbered_schema_;
  arrow::SchemaPtr output_schema_;
  InferenceSpec spec_;
  InferenceContext context_;
};

class InferenceRun {
 public:
  virtual ~InferenceRun() = default;
  // Fails with the run's error once it has failed.
  [[nodiscard]] virtual Status push(arrow::RecordBatch batch) = 0;
  // As push, without waiting: false when two batches are already queued
  // (the batch is then left with the caller).
  [[nodiscard]] virtual Result<bool> try_push(arrow::RecordBatch& batch) = 0;
  virtual void finish_input() = 0;
  // Whether next would answer at once.
  virtual bool next_ready() = 0;
  // The next output batch in `_ordinal` order; nullopt at the end.
  [[nodiscard]] virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
};

// "InferenceExec: model=..., task=..., columns=[...], batch_size=...,
// batch_tokens=..., partitions=..."
std::string inference_exec_display(const InferenceSpec& spec);
// "NumberedInputExec: order=arrival, batch_size=..., batch_tokens=..."
std::string numbered_input_display(const InferenceSpec& spec);

}  // namespace tavro::query

#pragma once

// A model run over the rows of one relation, as one streaming chain: rows
// are numbered in the order they are pushed (`_ordinal`), costed with the model's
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

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/engine/engine.h"
#include "query/inference/inference_spec.h"

namespace tavro::query {

class InferenceRun;

// The order the rows are numbered in. Arrival: as they reach the chain.
// Keyed: by the key column, then each tie-breaker; the chain does not sort
// by key, so a keyed chain is fed from one stream already in that order (an
// engine ORDER BY, which spills) through run_in_stream_order.
struct InputOrder {
  struct Arrival {};
  struct Keyed {
    std::string key_column;
    std::vector<std::string> tie_breakers;
  };
  std::variant<Arrival, Keyed> by = Arrival{};

  static InputOrder keyed(std::string key_column, std::vector<std::string> tie_breakers = {}) {
    return InputOrder{Keyed{std::move(key_column), std::move(tie_breakers)}};
  }
  const Keyed* key() const { return std::get_if<Keyed>(&by); }
};

class InferenceChain {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const InferenceChain>> plan(
      arrow::SchemaPtr input_schema, InferenceSpec spec, InferenceContext context,
      InputOrder order = {});

  const arrow::SchemaPtr& input_schema() const { return input_schema_; }
  const arrow::SchemaPtr& numbered_schema() const { return numbered_schema_; }
  const arrow::SchemaPtr& output_schema() const { return output_schema_; }
  const InferenceSpec& spec() const { return spec_; }
  const InferenceContext& context() const { return context_; }
  const InputOrder& order() const { return order_; }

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
  InputOrder order_;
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
  // Ends the input with a failure: the run fails with it once the rows
  // pushed before it are numbered.
  virtual void fail_input(TavroError error) = 0;
  // Ends the run now: a push or next waiting on it returns, failed.
  virtual void stop() = 0;
  // Whether next would answer at once.
  virtual bool next_ready() = 0;
  // The next output batch in `_ordinal` order; nullopt at the end.
  [[nodiscard]] virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
};

// "InferenceExec: model=..., task=..., columns=[...], batch_size=...,
// batch_tokens=..., partitions=..."
std::string inference_exec_display(const InferenceSpec& spec);
// "NumberedInputExec: order=arrival, batch_size=..., batch_tokens=...";
// a keyed order shows as "order=key(id, tie, ...)".
std::string numbered_input_display(const InferenceSpec& spec, const InputOrder& order = {});

// Runs the chain over `source`, whose order is the numbering order: rows
// are numbered as they come off it, however many threads the engine used
// to produce it. The answer streams the run's output in `_ordinal` order; a
// failure of the source is the answer's failure. Dropping the answer stops
// the run, and calls `interrupt_source` (when given) if the source was not
// read to its end, so its statement does not run on.
//
// With arrival order one thread of ours feeds the run, and the source is
// read only as fast as the output is drained (a few batches are held).
// With a keyed order the costed rows are sorted by (`_cost`, `_ordinal`)
// before they are cut into chunks, so a chunk holds rows of like cost, and
// the output is sorted back by `_ordinal`: both sorts are the engine's
// ORDER BYs on connections of `engine` of the run's own (they spill; no
// stage of ours holds the input), and `engine` must be given.
[[nodiscard]] Result<engine::ArrowStream> run_in_stream_order(
    std::shared_ptr<const InferenceChain> chain, engine::ArrowStream source,
    std::function<void()> interrupt_source = {}, std::shared_ptr<engine::Engine> engine = nullptr);

}  // namespace tavro::query

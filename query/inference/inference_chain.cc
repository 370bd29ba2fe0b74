#include "query/inference/inference_chain.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db/tenancy/tenant_scope.h"
#include "query/inference/output_columns.h"
#include "query/inference/runner.h"

namespace tavro::query {

namespace {

// The numbers and costs of one batch of input rows: ordinals continue from
// `next_ordinal`, and the batch's null keys are added to `null_keys`.
struct CostedRows {
  arrow::Array ordinals;
  std::vector<std::uint32_t> costs;
};

Result<CostedRows> cost_rows(const InferenceSpec& spec, const ModelBackend& backend,
                             const arrow::RecordBatch& batch, std::uint64_t& next_ordinal,
                             std::uint64_t& null_keys) {
  const auto rows = batch.num_rows();
  null_keys += static_cast<std::uint64_t>(batch.column_by_name(spec.key_column).null_count());
  std::vector<arrow::Array> content;
  for (const auto& name : spec.content_columns) content.push_back(batch.column_by_name(name));
  auto costs = backend.row_costs(content, spec.task);
  if (!costs) return fail(std::move(costs.error()));
  if (costs->size() != static_cast<std::size_t>(rows)) {
    return fail(inference_error(
        fmt::format("the model costed {} row(s) of a batch of {}", costs->size(), rows)));
  }
  std::vector<std::uint64_t> ordinals(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i)
    ordinals[i] = next_ordinal + static_cast<std::uint64_t>(i);
  next_ordinal += static_cast<std::uint64_t>(rows);
  return CostedRows{plain_uint64_array(ordinals), std::move(*costs)};
}

// A run of consecutive rows, in `_ordinal` order, that one partition owns.
struct Route {
  std::size_t partition = 0;
  std::int64_t rows = 0;
};

TavroError ended_early() {
  return TavroError::other("the inference run was stopped before it finished");
}

// What a run is pushed: the chain's input rows, which it numbers in push
// order and costs; or rows that already carry `_ordinal` and `_cost` as
// their last two columns, in the order their chunks are to be cut.
enum class RunInput { Rows, Costed };

class ChainRun final : public InferenceRun {
 public:
  ChainRun(InferenceSpec spec, InferenceContext context, arrow::SchemaPtr numbered,
           arrow::SchemaPtr output, RunInput input = RunInput::Rows)
      : spec_(std::move(spec)),
        context_(std::move(context)),
        numbered_(std::move(numbered)),
        output_(std::move(output)),
        costed_input_(input == RunInput::Costed) {
    const std::size_t p = std::max<std::size_t>(spec_.partitions, 1);
    for (std::size_t i = 0; i < p; ++i) {
      part_in_.push_back(std::make_unique<BatchChannel>(2));
      part_out_.push_back(std::make_unique<BatchChannel>(2));
    }
    for (std::size_t i = 0; i < p; ++i) {
      runners_.emplace_back(
          [this, i] { run_partition(spec_, context_, output_, *part_in_[i], *part_out_[i]); });
    }
    numbering_ = std::jthread([this] { number(); });
  }

  ~ChainRun() override {
    input_.abandon();
    for (auto& c : part_in_) c->abandon();
    for (auto& c : part_out_) c->abandon();
    numbering_ = {};
    runners_.clear();
  }

  Status push(arrow::RecordBatch batch) override {
    if (auto e = error(); e) return fail(std::move(*e));
    if (input_.send(std::move(batch))) return {};
    if (auto e = error(); e) return fail(std::move(*e));
    return fail(ended_early());
  }

  Result<bool> try_push(arrow::RecordBatch& batch) override {
    if (auto e = error(); e) return fail(std::move(*e));
    BatchItem item(std::move(batch));
    auto sent = input_.try_send(item);
    if (!sent) {
      batch = std::move(*item);
      return false;
    }
    if (*sent) return true;
    if (auto e = error(); e) return fail(std::move(*e));
    return fail(ended_early());
  }

  void finish_input() override { input_.close(); }

  void fail_input(TavroError error) override {
    if (input_.send(BatchItem(std::unexpected(std::move(error))))) input_.close();
  }

  void stop() override {
    set_error(ended_early());
    for (auto& c : part_out_) c->abandon();
  }

  bool next_ready() override {
    std::size_t p = current_;
    {
      std::lock_guard lock(mu_);
      if (error_) return true;
      if (remaining_ == 0) {
        if (routes_.empty()) return routes_done_;
        p = routes_.front().partition;
      }
    }
    return part_out_[p]->ready();
  }

  Result<std::optional<arrow::RecordBatch>> next() override {
    for (;;) {
      if (auto e = error(); e) return fail(std::move(*e));
      if (remaining_ == 0) {
        auto route = next_route();
        if (!route) {
          if (auto e = error(); e) return fail(std::move(*e));
          return std::nullopt;
        }
        current_ = route->partition;
        remaining_ = route->rows;
        continue;
      }
      auto item = part_out_[current_]->receive();
      if (!item) {
        if (auto e = error(); e) return fail(std::move(*e));
        return fail(ended_early());
      }
      if (!*item) {
        set_error(item->error());
        return fail(std::move(item->error()));
      }
      // A chunk that straddled two input batches comes back as one batch:
      // it covers the partition's next routes too.
      std::int64_t rows = (*item)->num_rows();
      while (rows > remaining_) {
        rows -= remaining_;
        auto route = next_route();
        if (!route || route->partition != current_) {
          TavroError e = TavroError::other("inference output came back out of its routing order");
          set_error(e);
          return fail(std::move(e));
        }
        remaining_ = route->rows;
      }
      remaining_ -= rows;
      return std::move(**item);
    }
  }

 private:
  std::optional<TavroError> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

  void set_error(TavroError e) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::move(e);
    }
    cv_.notify_all();
    input_.abandon();
    for (auto& c : part_in_) c->abandon();
  }

  std::optional<Route> next_route() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return error_ || routes_done_ || !routes_.empty(); });
    if (error_ || routes_.empty()) return std::nullopt;
    Route r = routes_.front();
    routes_.pop_front();
    return r;
  }

  void add_route(Route r) {
    {
      std::lock_guard lock(mu_);
      if (!routes_.empty() && routes_.back().partition == r.partition)
        routes_.back().rows += r.rows;
      else
        routes_.push_back(r);
    }
    cv_.notify_all();
  }

  void end_routes() {
    {
      std::lock_guard lock(mu_);
      routes_done_ = true;
    }
    cv_.notify_all();
    for (auto& c : part_in_) c->close();
  }

  void number() {
    auto status = number_rows();
    if (!status) set_error(std::move(status.error()));
    end_routes();
    input_.abandon();
  }

  Status number_rows() {
    auto first = input_.receive();
    if (!first) return {};
    auto backend = context_.loader->load(spec_.source, spec_.task);
    if (!backend) return fail(std::move(backend.error()));
    auto cap = (*backend)->max_row_cost(spec_.task);
    if (!cap) return fail(std::move(cap.error()));
    numerics::ChunkAssigner chunks;
    chunks.budget = spec_.chunk;
    chunks.bucket_limit = *cap;
    std::uint64_t next_ordinal = 0;
    std::uint64_t null_keys = 0;
    const std::size_t partitions = part_in_.size();
    for (std::optional<BatchItem> item = std::move(first); item; item = input_.receive()) {
      if (auto stopped = context_.request.stopped()) return fail(std::move(*stopped));
      if (!*item) return fail(std::move(item->error()));
      const arrow::RecordBatch& batch = **item;
      const auto rows = batch.num_rows();
      std::vector<arrow::Array> columns = batch.columns();
      std::vector<std::uint64_t> ids(static_cast<std::size_t>(rows));
      if (costed_input_) {
        const arrow::Array cost = std::move(columns.back());
        columns.pop_back();
        for (std::int64_t i = 0; i < rows; ++i)
          ids[i] = numerics::assign_chunk(chunks, cost.value<std::uint32_t>(i));
      } else {
        auto costed = cost_rows(spec_, **backend, batch, next_ordinal, null_keys);
        if (!costed) return fail(std::move(costed.error()));
        for (std::int64_t i = 0; i < rows; ++i)
          ids[i] = numerics::assign_chunk(chunks, costed->costs[i]);
        columns.push_back(std::move(costed->ordinals));
      }
      columns.push_back(plain_uint64_array(ids));
      auto numbered = arrow::RecordBatch::make(numbered_, std::move(columns), rows);
      if (!numbered) return fail(std::move(numbered.error()));
      // All rows of one chunk go to one partition.
      std::int64_t i = 0;
      while (i < rows) {
        const std::size_t p = ids[i] % partitions;
        std::int64_t end = i + 1;
        while (end < rows && ids[end] % partitions == p) ++end;
        add_route(Route{p, end - i});
        if (!part_in_[p]->send(numbered->slice(i, end - i))) return {};
        i = end;
      }
    }
    if (null_keys > 0) return fail(TavroError::InvalidKey{spec_.key_column, null_keys});
    return {};
  }

  const InferenceSpec spec_;
  const InferenceContext context_;
  const arrow::SchemaPtr numbered_;
  const arrow::SchemaPtr output_;
  const bool costed_input_;
  BatchChannel input_{2};
  std::vector<std::unique_ptr<BatchChannel>> part_in_;
  std::vector<std::unique_ptr<BatchChannel>> part_out_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Route> routes_;
  bool routes_done_ = false;
  std::optional<TavroError> error_;

  // Consumer side, touched by the consumer's thread alone.
  std::size_t current_ = 0;
  std::int64_t remaining_ = 0;

  std::vector<std::jthread> runners_;
  std::jthread numbering_;
};

}  // namespace

Result<std::shared_ptr<const InferenceChain>> InferenceChain::plan(arrow::SchemaPtr input_schema,
                                                                   InferenceSpec spec,
                                                                   InferenceContext context,
                                                                   InputOrder order) {
  if (auto* keyed = std::get_if<InputOrder::Keyed>(&order.by)) {
    if (keyed->key_column != spec.key_column) {
      return fail(inference_error(
          fmt::format("plan_inference: the input is ordered by '{}' but its rows are identified "
                      "by '{}'",
                      keyed->key_column, spec.key_column)));
    }
    // A column named twice, or the key again, orders nothing more.
    std::vector<std::string> ties;
    for (auto& name : keyed->tie_breakers) {
      if (input_schema->index_of(name) < 0) {
        return fail(inference_error(fmt::format(
            "NumberedInputExec: tie-breaker column '{}' is not in the input schema", name)));
      }
      if (name != keyed->key_column && std::find(ties.begin(), ties.end(), name) == ties.end())
        ties.push_back(std::move(name));
    }
    keyed->tie_breakers = std::move(ties);
  }
  for (std::string_view name : {kOrdinalColumn, kChunkColumn}) {
    if (input_schema->index_of(name) >= 0) {
      return fail(inference_error(
          fmt::format("NumberedInputExec: input schema already has a '{}' column", name)));
    }
  }
  if (input_schema->index_of(kCostColumn) >= 0) {
    return fail(inference_error(
        fmt::format("RowCostExec: input schema already has a '{}' column", kCostColumn)));
  }
  for (const auto& name : spec.content_columns) {
    if (input_schema->index_of(name) < 0) {
      return fail(inference_error(
          fmt::format("RowCostExec: content column '{}' is not in the input schema", name)));
    }
  }
  if (input_schema->index_of(spec.key_column) < 0) {
    return fail(
        inference_error(fmt::format("Column '{}' not found in input batch", spec.key_column)));
  }
  if (spec.partitions == 0) spec.partitions = 1;
  auto output = inference_output_schema(spec.task, *input_schema, spec.embedding_dim,
                                        spec.regression_form, spec.passthrough);
  if (!output) return fail(std::move(output.error()));
  std::vector<arrow::FieldPtr> numbered = input_schema->fields();
  numbered.push_back(arrow::field(std::string(kOrdinalColumn), arrow::uint64(), false));
  numbered.push_back(arrow::field(std::string(kChunkColumn), arrow::uint64(), false));

  std::shared_ptr<InferenceChain> chain(new InferenceChain());
  chain->input_schema_ = std::move(input_schema);
  chain->numbered_schema_ = arrow::schema(std::move(numbered));
  chain->output_schema_ = std::move(*output);
  chain->spec_ = std::move(spec);
  chain->context_ = std::move(context);
  chain->order_ = std::move(order);
  return chain;
}

std::vector<std::string> InferenceChain::display_lines() const {
  return {inference_exec_display(spec_), numbered_input_display(spec_, order_)};
}

std::unique_ptr<InferenceRun> InferenceChain::start() const {
  return std::make_unique<ChainRun>(spec_, context_, numbered_schema_, output_schema_);
}

std::string inference_exec_display(const InferenceSpec& spec) {
  return fmt::format(
      "InferenceExec: model={}, task={}, columns={}, batch_size={}, batch_tokens={}, "
      "partitions={}",
      spec.source.display(), task_variant(spec.task), quoted_name_list(spec.content_columns),
      spec.chunk.rows, spec.chunk.tokens, spec.partitions);
}

std::string numbered_input_display(const InferenceSpec& spec, const InputOrder& order) {
  std::string by = "arrival";
  if (const auto* keyed = order.key()) {
    by = "key(" + keyed->key_column;
    for (const auto& t : keyed->tie_breakers) by += ", " + t;
    by += ")";
  }
  return fmt::format("NumberedInputExec: order={}, batch_size={}, batch_tokens={}", by,
                     spec.chunk.rows, spec.chunk.tokens);
}

namespace {

constexpr std::int64_t kStreamBatchRows = 8192;
// Views of the connections a keyed run sorts on; each connection is the
// run's own, so the names never meet another statement's.
constexpr std::string_view kCostedView = "_tavro_costed_rows";
constexpr std::string_view kOutputView = "_tavro_inference_output";

// The first failure of one of our stages in a keyed run. The engine reports
// a failed scan of our stream in its own words; the stage's own error, of
// its own kind, is what the consumer is given.
class StageFailure {
 public:
  TavroError record(TavroError e) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = e;
    return e;
  }
  TavroError first_or(TavroError e) const {
    std::lock_guard lock(mu_);
    return first_ ? *first_ : std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::optional<TavroError> first_;
};

// Types alike down to the names and nullability of nested fields, which
// the engine does not keep.
bool same_layout(const arrow::DataType& want, const arrow::DataType& got) {
  if (want.children().empty() || want.id() != got.id()) return want.equals(got);
  if (want.width() != got.width() || want.children().size() != got.children().size()) return false;
  for (std::size_t i = 0; i < want.children().size(); ++i)
    if (!same_layout(*want.children()[i]->type(), *got.children()[i]->type())) return false;
  return true;
}

// Names and types: what the engine hands back keeps those, while
// nullability and field metadata are ours to put back.
bool same_columns(const arrow::Schema& want, const arrow::Schema& got) {
  const auto& w = want.fields();
  const auto& g = got.fields();
  if (w.size() != g.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (w[i]->name() != g[i]->name() || !same_layout(*w[i]->type(), *g[i]->type())) return false;
  return true;
}

Result<arrow::SchemaPtr> schema_of(engine::ArrowStream& stream) {
  ArrowSchema c_schema;
  if (auto st = stream.schema(&c_schema); !st) return fail(std::move(st.error()));
  return arrow::import_schema(&c_schema);
}

// The run and the thread that feeds it. The thread is joined before the
// run goes, and released from a push it waits in by stopping the run. A
// keyed run's feeder reads the costed rows in (`_cost`, `_ordinal`) order
// from the engine's sort on `sorter`.
struct StreamFeed {
  std::unique_ptr<InferenceRun> run;
  std::atomic<bool> fed{false};
  std::function<void()> interrupt_source;
  std::shared_ptr<StageFailure> failure;
  std::unique_ptr<engine::Connection> sorter;
  std::optional<std::stop_callback<std::function<void()>>> interrupt_sort_on_stop;
  std::mutex mu;
  std::condition_variable cv;
  bool feeder_ended = false;
  std::jthread feeder;

  ~StreamFeed() {
    run->stop();
    if (!fed.load()) {
      if (sorter) sorter->interrupt();
      if (interrupt_source) interrupt_source();
      // The engine forgets an interrupt that reaches a statement before it
      // has begun, so the sort is asked again until the feeder is out.
      if (sorter) {
        std::unique_lock lock(mu);
        while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return feeder_ended; }))
          sorter->interrupt();
      }
    }
    feeder = {};
  }

  void end_feeder() {
    {
      std::lock_guard lock(mu);
      feeder_ended = true;
    }
    cv.notify_all();
  }

  TavroError failed(TavroError e) const { return failure ? failure->first_or(std::move(e)) : e; }
};

void feed_from(StreamFeed& feed, engine::ArrowStream& source, const arrow::SchemaPtr& schema) {
  for (;;) {
    ArrowArray c_array;
    if (auto read = source.next(&c_array); !read)
      return feed.run->fail_input(feed.failed(read.error()));
    if (!c_array.release) {
      feed.fed = true;
      break;
    }
    auto batch = arrow::import_record_batch(&c_array, schema);
    if (!batch) return feed.run->fail_input(batch.error());
    if (batch->num_rows() == 0) continue;
    // A refused push means the run ended; its consumer learns why.
    if (!feed.run->push(std::move(*batch))) return;
  }
  source.reset();
  feed.run->finish_input();
}

// The run's output in batches of the engine's size: the run answers a chunk
// at a time, and a writer downstream wants more than tens of rows.
Result<std::optional<arrow::RecordBatch>> pull_output(InferenceRun& run,
                                                      const arrow::SchemaPtr& schema) {
  std::vector<arrow::RecordBatch> parts;
  std::int64_t rows = 0;
  while (rows < kStreamBatchRows) {
    auto next = run.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) break;
    rows += (*next)->num_rows();
    parts.push_back(std::move(**next));
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return std::move(parts.front());
  auto joined = arrow::concatenate_batches(schema, parts);
  if (!joined) return fail(std::move(joined.error()));
  return std::move(*joined);
}

// The source's rows numbered in the order they come and costed: the input
// columns, then `_ordinal` and `_cost`. The engine's threads pull it, one
// at a time, under the statement's tenancy; a key that is null fails it
// once every row has been seen, as the chain does.
engine::ArrowStream costed_rows(std::shared_ptr<const InferenceChain> chain,
                                engine::ArrowStream source, arrow::SchemaPtr source_schema,
                                arrow::SchemaPtr costed, db::TaskTenancy tenancy,
                                std::shared_ptr<StageFailure> failure) {
  struct State {
    engine::ArrowStream source;
    arrow::SchemaPtr schema;
    std::shared_ptr<const ModelBackend> backend;
    std::uint64_t next_ordinal = 0;
    std::uint64_t null_keys = 0;
  };
  auto state = std::make_shared<State>();
  state->source = std::move(source);
  state->schema = std::move(source_schema);
  auto pull = [chain = std::move(chain), state, costed,
               tenancy =
                   std::move(tenancy)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
    db::TaskTenancy::Enter enter(tenancy);
    const InferenceSpec& spec = chain->spec();
    if (auto stopped = chain->context().request.stopped()) return fail(std::move(*stopped));
    for (;;) {
      if (!state->source.get()->release) return std::nullopt;
      ArrowArray c_array;
      if (auto read = state->source.next(&c_array); !read) return fail(std::move(read.error()));
      if (!c_array.release) {
        state->source.reset();
        if (state->null_keys > 0)
          return fail(TavroError::InvalidKey{spec.key_column, state->null_keys});
        return std::nullopt;
      }
      auto batch = arrow::import_record_batch(&c_array, state->schema);
      if (!batch) return fail(std::move(batch.error()));
      if (batch->num_rows() == 0) continue;
      // Loaded at the first row, so an empty source loads no model.
      if (!state->backend) {
        auto backend = chain->context().loader->load(spec.source, spec.task);
        if (!backend) return fail(std::move(backend.error()));
        state->backend = std::move(*backend);
      }
      auto numbered =
          cost_rows(spec, *state->backend, *batch, state->next_ordinal, state->null_keys);
      if (!numbered) return fail(std::move(numbered.error()));
      std::vector<arrow::Array> columns = batch->columns();
      columns.push_back(std::move(numbered->ordinals));
      columns.push_back(plain_uint32_array(numbered->costs));
      return arrow::RecordBatch::make(costed, std::move(columns), batch->num_rows());
    }
  };
  return engine::pulled_stream(
      costed,
      [pull = std::move(pull),
       failure = std::move(failure)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto next = pull();
        if (!next) return fail(failure->record(std::move(next.error())));
        return next;
      });
}

// A keyed run's answer: the run's output, which comes in (`_cost`,
// `_ordinal`) order, sorted back by `_ordinal` on a connection of its own.
// The sort starts at the first pull, so nothing waits on it before the
// consumer does.
struct OrderedAnswer {
  // Outlives the sort that reads it: the engine may drop a finished scan's
  // stream on one of its own threads, which must not be where the run and
  // its sort connection end.
  std::shared_ptr<StreamFeed> feed;
  std::shared_ptr<StageFailure> failure;
  arrow::SchemaPtr schema;
  RequestContext request;
  std::unique_ptr<engine::Connection> orderer;
  std::optional<std::stop_callback<std::function<void()>>> interrupt_on_stop;
  engine::ArrowStream ordered;
  bool started = false;

  Result<std::optional<arrow::RecordBatch>> next() {
    if (!started) {
      started = true;
      if (auto stopped = request.stopped()) return fail(std::move(*stopped));
      auto sorted = orderer->query_arrow(
          fmt::format("SELECT * FROM {} ORDER BY {}", kOutputView, kOrdinalColumn),
          kStreamBatchRows);
      if (!sorted) return fail(failure->first_or(std::move(sorted.error())));
      ordered = std::move(*sorted);
      auto got = schema_of(ordered);
      if (!got) return fail(failure->first_or(std::move(got.error())));
      if (!same_columns(*schema, **got)) {
        return fail(
            TavroError::other(fmt::format("the engine sorted the inference output into {}, not {}",
                                          (*got)->to_string(), schema->to_string())));
      }
    }
    if (!ordered.get()->release) return std::nullopt;
    ArrowArray c_array;
    if (auto read = ordered.next(&c_array); !read)
      return fail(failure->first_or(std::move(read.error())));
    if (!c_array.release) {
      ordered.reset();
      return std::nullopt;
    }
    auto batch = arrow::import_record_batch(&c_array, schema);
    if (!batch) return fail(std::move(batch.error()));
    return std::move(*batch);
  }
};

Result<engine::ArrowStream> run_keyed(std::shared_ptr<const InferenceChain> chain,
                                      engine::ArrowStream source, arrow::SchemaPtr source_schema,
                                      std::function<void()> interrupt_source,
                                      const std::shared_ptr<engine::Engine>& engine) {
  if (!engine) {
    return fail(TavroError::other(
        "a keyed inference run sorts its rows with the engine, and was given none"));
  }
  auto failure = std::make_shared<StageFailure>();
  std::vector<arrow::FieldPtr> fields = chain->input_schema()->fields();
  fields.push_back(arrow::field(std::string(kOrdinalColumn), arrow::uint64(), false));
  fields.push_back(arrow::field(std::string(kCostColumn), arrow::uint32(), false));
  auto costed = arrow::schema(std::move(fields));

  auto sorter = engine->connect();
  if (!sorter) return fail(std::move(sorter.error()));
  auto orderer = engine->connect();
  if (!orderer) return fail(std::move(orderer.error()));
  if (auto st = (*sorter)->create_stream_view(
          kCostedView, costed_rows(chain, std::move(source), std::move(source_schema), costed,
                                   db::TaskTenancy::current(), failure));
      !st)
    return fail(std::move(st.error()));

  auto feed = std::make_shared<StreamFeed>();
  feed->run = std::make_unique<ChainRun>(chain->spec(), chain->context(), chain->numbered_schema(),
                                         chain->output_schema(), RunInput::Costed);
  feed->interrupt_source = std::move(interrupt_source);
  feed->failure = failure;
  feed->sorter = std::move(*sorter);
  feed->interrupt_sort_on_stop.emplace(chain->context().request.stop,
                                       [&sorter = *feed->sorter] { sorter.interrupt(); });
  // Chunks are cut over rows of like cost, so a short row is not padded to
  // a long one's length; `_ordinal` keeps each row's place in key order.
  feed->feeder = std::jthread([chain, &feed = *feed, costed] {
    auto sorted = feed.sorter->query_arrow(
        fmt::format("SELECT * FROM {} ORDER BY {}, {}", kCostedView, kCostColumn, kOrdinalColumn),
        kStreamBatchRows);
    if (!sorted) {
      feed.run->fail_input(feed.failed(std::move(sorted.error())));
    } else if (auto got = schema_of(*sorted); !got) {
      feed.run->fail_input(feed.failed(std::move(got.error())));
    } else if (!same_columns(*costed, **got)) {
      feed.run->fail_input(
          TavroError::other(fmt::format("the engine sorted the costed rows into {}, not {}",
                                        (*got)->to_string(), costed->to_string())));
    } else {
      feed_from(feed, *sorted, costed);
    }
    feed.end_feeder();
  });

  auto output = engine::pulled_stream(
      chain->output_schema(),
      [&run = *feed->run, failure,
       schema = chain->output_schema()]() -> Result<std::optional<arrow::RecordBatch>> {
        auto next = pull_output(run, schema);
        if (!next) return fail(failure->record(std::move(next.error())));
        return next;
      });
  if (auto st = (*orderer)->create_stream_view(kOutputView, std::move(output)); !st)
    return fail(std::move(st.error()));

  auto answer = std::make_shared<OrderedAnswer>();
  answer->feed = std::move(feed);
  answer->failure = failure;
  answer->schema = chain->output_schema();
  answer->request = chain->context().request;
  answer->orderer = std::move(*orderer);
  answer->interrupt_on_stop.emplace(chain->context().request.stop,
                                    [&orderer = *answer->orderer] { orderer.interrupt(); });
  return engine::pulled_stream(chain->output_schema(), [answer] { return answer->next(); });
}

}  // namespace

Result<engine::ArrowStream> run_in_stream_order(std::shared_ptr<const InferenceChain> chain,
                                                engine::ArrowStream source,
                                                std::function<void()> interrupt_source,
                                                std::shared_ptr<engine::Engine> engine) {
  auto schema = schema_of(source);
  if (!schema) return fail(std::move(schema.error()));
  if (!same_columns(*chain->input_schema(), **schema)) {
    return fail(
        inference_error(fmt::format("the source's columns {} are not the chain's input {}",
                                    (*schema)->to_string(), chain->input_schema()->to_string())));
  }
  if (chain->order().key()) {
    return run_keyed(std::move(chain), std::move(source), std::move(*schema),
                     std::move(interrupt_source), engine);
  }
  auto feed = std::make_shared<StreamFeed>();
  feed->run = chain->start();
  feed->interrupt_source = std::move(interrupt_source);
  // The source's statement reads under the caller's tenancy, on our thread.
  feed->feeder = std::jthread([&feed = *feed, source = std::move(source), schema = *schema,
                               tenancy = db::TaskTenancy::current()]() mutable {
    db::TaskTenancy::Enter enter(tenancy);
    feed_from(feed, source, schema);
    feed.end_feeder();
  });
  return engine::pulled_stream(chain->output_schema(), [feed, schema = chain->output_schema()] {
    return pull_output(*feed->run, schema);
  });
}

}  // namespace tavro::query

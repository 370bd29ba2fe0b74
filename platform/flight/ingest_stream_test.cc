// Bulk ingest as the layer hands it to the engine: the rows reach the
// connection's road while the client is still sending, an engine slower
// than the client holds the client back instead of piling the upload up in
// memory, and an upload that is cancelled or refused part way ends the
// road's stream with an error, never with a clean end that would let a
// partial upload be written as whole.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "FlightSql.pb.h"
#include "platform/arrow/ipc.h"
#include "platform/flight/commands.h"
#include "platform/flight/flight_sql_service.h"
#include "tests/support/assert_ok.h"

namespace tavro::flight {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBatchRows = 32768;  // 256 KiB of one int64 column

// What the road saw of one ingest.
struct Seen {
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  std::optional<std::string> error;  // how the stream ended, if not cleanly
  bool done = false;
};

// A road that reads the ingest's stream batch by batch, `pace` per batch,
// and refuses at batch `refuse_at` when that is set.
class CountingRoad final : public engine::StatementRoad {
 public:
  std::chrono::milliseconds pace{0};
  std::optional<std::int64_t> refuse_at;

  bool claims(const engine::ParsedText&) override { return false; }
  Result<engine::StatementDescription> describe(const engine::ParsedText&) override {
    return fail(TavroError::other("not a statement of this road"));
  }
  Result<engine::RoadOutcome> run(engine::Connection&, const engine::ParsedText&,
                                  const arrow::RecordBatch*, const engine::RunOptions&) override {
    return fail(TavroError::other("not a statement of this road"));
  }
  Result<std::int64_t> ingest(engine::Connection&, const engine::IngestRequest&,
                              engine::ArrowStream rows, const engine::RunOptions&) override {
    ArrowSchema c;
    auto st = rows.schema(&c);
    auto schema = st ? arrow::import_schema(&c) : Result<arrow::SchemaPtr>(fail(st.error()));
    auto outcome = [&]() -> Result<std::int64_t> {
      if (!schema) return fail(schema.error());
      for (std::int64_t n = 0;; ++n) {
        if (refuse_at && n == *refuse_at) return fail(TavroError::other("the road refuses"));
        ArrowArray a;
        if (auto next = rows.next(&a); !next) return fail(next.error());
        if (!a.release) return seen().rows;
        auto batch = arrow::import_record_batch(&a, *schema);
        if (!batch) return fail(batch.error());
        std::int64_t sum = 0;
        for (std::int64_t i = 0; i < batch->num_rows(); ++i)
          sum += std::stoll(batch->column(0).value_to_string(i));
        update([&](Seen& s) {
          s.rows += batch->num_rows();
          s.sum += sum;
        });
        std::this_thread::sleep_for(pace);
      }
    }();
    update([&](Seen& s) {
      if (!outcome) s.error = outcome.error().display();
      s.done = true;
    });
    return outcome;
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits (within the deadline) until `ready` holds of what the road saw.
  std::optional<Seen> wait_for(std::chrono::seconds limit, std::function<bool(const Seen&)> ready) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return ready(seen_); })) return std::nullopt;
    return seen_;
  }
  std::optional<Seen> wait_done(std::chrono::seconds limit) {
    return wait_for(limit, [](const Seen& s) { return s.done; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    seen_ = Seen{};
  }

 private:
  void update(const std::function<void(Seen&)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(seen_);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
};

class RoadProvider final : public StateProvider {
 public:
  RoadProvider(std::shared_ptr<engine::Engine> engine, std::shared_ptr<CountingRoad> road)
      : engine_(std::move(engine)), road_(std::move(road)) {}
  std::expected<QueryState, grpc::Status> state_for_request(const RequestInfo&) override {
    auto conn = engine_->connect();
    if (!conn) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "no connection"));
    (*conn)->set_statement_road(road_);
    return QueryState{std::shared_ptr<engine::Connection>(std::move(*conn)), "test"};
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<CountingRoad> road_;
};

// The messages of `batches` batches of ids counting up from 0, schema first.
std::vector<protocol::FlightData> upload(std::int64_t batches) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
  arrow::ipc::Encoder encoder(schema);
  std::vector<protocol::FlightData> out(1);
  out[0].set_data_header(encoder.schema_message().metadata);
  for (std::int64_t b = 0; b < batches; ++b) {
    std::vector<std::optional<std::int64_t>> ids(kBatchRows);
    for (std::int64_t i = 0; i < kBatchRows; ++i) ids[i] = b * kBatchRows + i;
    auto column = arrow::make_array<std::int64_t>(arrow::int64(), ids);
    EXPECT_TRUE(column);
    auto batch = arrow::RecordBatch::make(schema, {std::move(*column)});
    EXPECT_TRUE(batch);
    auto messages = encoder.batch_messages(*batch);
    EXPECT_TRUE(messages);
    for (auto& m : *messages) {
      out.emplace_back();
      out.back().set_data_header(std::move(m.metadata));
      out.back().set_data_body(std::move(m.body));
    }
  }
  sql::CommandStatementIngest command;
  command.set_table("rows");
  auto* options = command.mutable_table_definition_options();
  options->set_if_not_exist(
      sql::CommandStatementIngest::TableDefinitionOptions::TABLE_NOT_EXIST_OPTION_CREATE);
  options->set_if_exists(
      sql::CommandStatementIngest::TableDefinitionOptions::TABLE_EXISTS_OPTION_FAIL);
  out[0].mutable_flight_descriptor()->set_type(protocol::FlightDescriptor::CMD);
  out[0].mutable_flight_descriptor()->set_cmd(pack_any(command));
  return out;
}

class IngestStreamTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kQueueBytes = 1u << 20;

  // gRPC stays initialised between the cases: the library's full shutdown
  // when the last server goes can wait out a poll of some ten seconds.
  static void SetUpTestSuite() { grpc_init(); }

  void SetUp() override {
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    road_ = std::make_shared<CountingRoad>();
    FlightSqlOptions options;
    options.worker_threads = 2;
    options.ingest_queue_bytes = kQueueBytes;
    service_ =
        std::make_unique<FlightSqlService>(std::make_shared<RoadProvider>(*engine, road_), options);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    stub_ = protocol::FlightService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    stub_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_.reset();
    service_.reset();
  }

  std::shared_ptr<CountingRoad> road_;
  std::unique_ptr<FlightSqlService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<protocol::FlightService::Stub> stub_;
};

TEST_F(IngestStreamTest, SlowEngineHoldsTheClientBackAndGetsEveryRowOnce) {
  constexpr std::int64_t kBatches = 64;  // 16 MiB, sixteen times the queue
  road_->pace = 3ms;
  auto messages = upload(kBatches);
  grpc::ClientContext context;
  auto stream = stub_->DoPut(&context);
  for (const auto& m : messages) ASSERT_TRUE(stream->Write(m));
  stream->WritesDone();
  protocol::PutResult result;
  ASSERT_TRUE(stream->Read(&result));
  sql::DoPutUpdateResult count;
  ASSERT_TRUE(count.ParseFromString(result.app_metadata()));
  auto status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();

  const std::int64_t n = kBatches * kBatchRows;
  EXPECT_EQ(count.record_count(), n);
  auto seen = road_->wait_done(10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rows, n);
  EXPECT_EQ(seen->sum, n * (n - 1) / 2);
  EXPECT_FALSE(seen->error);
  // At most the queue and the one batch that filled it.
  const std::size_t batch_bytes = kBatchRows * sizeof(std::int64_t);
  EXPECT_GT(service_->ingest_peak_bytes(), 0u);
  EXPECT_LE(service_->ingest_peak_bytes(), kQueueBytes + batch_bytes);
}

// However the upload stops early, the road's stream ends in an error and
// the client gets the reason.
TEST_F(IngestStreamTest, UploadStoppedPartWayEndsTheStreamWithAnError) {
  struct Case {
    const char* label;
    bool client_cancels;
    std::optional<std::int64_t> refuse_at;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"client cancels", true, std::nullopt, grpc::StatusCode::CANCELLED},
      {"engine refuses while the client sends", false, 2, grpc::StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    road_->refuse_at = c.refuse_at;
    road_->pace = 0ms;
    auto messages = upload(16);
    grpc::ClientContext context;
    auto stream = stub_->DoPut(&context);
    for (std::size_t i = 0; i < messages.size() / 2; ++i) stream->Write(messages[i]);
    if (c.client_cancels) {
      // Some rows are through before the client goes.
      ASSERT_TRUE(road_->wait_for(10s, [](const Seen& s) { return s.rows > 0; }));
      context.TryCancel();
    } else {
      for (std::size_t i = messages.size() / 2; i < messages.size(); ++i)
        if (!stream->Write(messages[i])) break;
      stream->WritesDone();
    }
    auto status = stream->Finish();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    auto seen = road_->wait_done(10s);
    ASSERT_TRUE(seen) << "the road's ingest never returned";
    EXPECT_TRUE(seen->error);
    EXPECT_LT(seen->rows, 16 * kBatchRows);
    if (c.refuse_at) {
      EXPECT_NE(status.error_message().find("the road refuses"), std::string::npos)
          << status.error_message();
    }
    road_->reset();
  }
}

}  // namespace
}  // namespace tavro::flight

// Clients that abandon a query still computing its first row: the query must
// stop, and the worker threads it held must serve others at once. Real
// client processes (Node, @grpc/grpc-js) against the layer served in this
// process; the clients are killed, not asked to cancel.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/flight/flight_sql_service.h"
#include "tests/support/assert_ok.h"

namespace tavro::flight {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kWorkerThreads = 2;

// Hands each call a fresh connection and remembers it under the caller's
// "x-test-scope" header, so the test sees when the statements of one kind of
// client have let go of theirs.
class ScopedProvider final : public StateProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  std::expected<QueryState, grpc::Status> state_for_request(const RequestInfo& request) override {
    auto conn = engine_->connect();
    if (!conn)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, conn.error().display()));
    QueryState state;
    state.connection = std::shared_ptr<engine::Connection>(std::move(*conn));
    const std::string* scope = request.header("x-test-scope");
    state.scope = scope ? *scope : "default";
    std::lock_guard lock(mutex_);
    handed_out_.emplace_back(state.scope, state.connection);
    return state;
  }

  int live(const std::string& scope) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [s, w] : handed_out_) n += s == scope && !w.expired() ? 1 : 0;
    return n;
  }

  // Waits until no connection of the scope is alive; how long it took.
  std::optional<milliseconds> wait_released(const std::string& scope, milliseconds limit) {
    auto start = Clock::now();
    while (live(scope) > 0) {
      if (Clock::now() - start > limit) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::weak_ptr<engine::Connection>>> handed_out_;
};

// A client process running one case of the script; killed on destruction if
// still running.
class NodeClient {
 public:
  NodeClient(int port, const std::string& test_case) {
    int out[2];
    if (pipe(out) != 0) return;
    std::string script = scripts_dir() + "/abandoned_query.js";
    std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(TAVRO_NODE, TAVRO_NODE, script.c_str(), port_text.c_str(), test_case.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  ~NodeClient() {
    kill();
    if (output_) fclose(output_);
  }

  // Blocks until the client prints a line; false at its end.
  bool read_line(std::string& line) {
    std::array<char, 256> buf;
    if (!output_ || !fgets(buf.data(), buf.size(), output_)) return false;
    line = buf.data();
    return true;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static std::string scripts_dir() {
    const char* dir = std::getenv("TAVRO_FLIGHT_TEST_SCRIPTS");
    return dir ? dir : std::string(TAVRO_SOURCE_ROOT) + "/platform/flight/test";
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

class AbandonedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineOptions options;
    options.threads = 4;
    auto engine = engine::Engine::open(options);
    ASSERT_OK(engine);
    provider_ = std::make_shared<ScopedProvider>(*engine);
    FlightSqlOptions flight_options;
    flight_options.worker_threads = kWorkerThreads;
    service_ = std::make_unique<FlightSqlService>(provider_, flight_options);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_.reset();
    service_.reset();
  }

  // Runs a case to its end; the script checks its own answer.
  void run_case(const std::string& test_case) {
    std::string command = fmt::format("'{}' '{}/abandoned_query.js' {} '{}' 2>&1", TAVRO_NODE,
                                      NodeClient::scripts_dir(), port_, test_case);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_case << " failed:\n"
                                                               << output;
  }

  std::shared_ptr<ScopedProvider> provider_;
  std::unique_ptr<FlightSqlService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// As many killed clients as worker threads: each worker sits in a statement
// that has produced nothing yet. Every statement stops within about a second
// of its client's death, and another client's small query answers at once.
TEST_F(AbandonedQueryTest, KilledClientsStopTheirQueriesBeforeTheFirstRow) {
  std::vector<std::unique_ptr<NodeClient>> clients;
  for (std::size_t i = 0; i < kWorkerThreads; ++i) {
    clients.push_back(std::make_unique<NodeClient>(port_, "blocking"));
    std::string line;
    ASSERT_TRUE(clients.back()->read_line(line)) << "client " << i << " did not start its query";
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(provider_->live("blocking"), static_cast<int>(kWorkerThreads))
      << "the queries should still be computing";
  for (auto& c : clients) c->kill();

  // The answer is asked while the killed clients' queries are being stopped.
  std::jthread answer([this] { run_case("answer"); });
  auto released = provider_->wait_released("blocking", milliseconds(1500));
  EXPECT_TRUE(released) << "the abandoned queries still run 1.5 s after their clients died";
  answer.join();
}

// A deadline that passes while the statement computes stops it too.
TEST_F(AbandonedQueryTest, DeadlineStopsAQueryBeforeTheFirstRow) {
  run_case("deadline");
  auto released = provider_->wait_released("deadline", milliseconds(1000));
  EXPECT_TRUE(released) << "the query still runs a second after its deadline passed";
  run_case("answer");
}

}  // namespace
}  // namespace tavro::flight

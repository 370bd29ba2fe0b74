// The remote embedding exchange against a loopback endpoint answering 32
// vectors of 1,536 floats: remote_embed of 32 texts, anchored by a bare
// libcurl POST of the same body plus an nlohmann parse of the same reply;
// and sixteen callers through a max_in_flight of 4 against an endpoint that
// holds each request 20 ms, anchored by one caller.
//
// Run: tavro_remote_backend_bench --benchmark_min_time=2
// Ratios: Bare/Embed items_per_second (want >= 0.9 of the anchor's) and
// Sixteen/One items_per_second (want >= 3.5).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/inference/backend.h"
#include "ai/inference/model_cache.h"
#include "ai/inference/remote_backend.h"
#include "ai/model/testing/fake_http_server.h"

namespace tavro::inference {
namespace {

using model::testing::FakeHttpServer;
using model::testing::FakeRequest;
using model::testing::FakeResponse;

constexpr std::size_t kTexts = 32;
constexpr std::size_t kDims = 1536;

std::string reply_body() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < kTexts; ++i) {
    std::vector<float> v(kDims);
    for (auto& x : v) x = u(rng);
    out += fmt::format(R"({}{{"object":"embedding","index":{},"embedding":[{}]}})", i ? "," : "", i,
                       fmt::join(v, ","));
  }
  return out + R"(],"model":"m"})";
}

config::RemoteModelConfig declaration(const std::string& url, std::size_t dims,
                                      std::size_t in_flight) {
  config::RemoteModelConfig d;
  d.url = url;
  d.model = "m";
  d.revision = "r";
  d.dimensions = dims;
  d.max_in_flight = in_flight;
  d.headers = {{"Authorization", config::SecretValue::inline_text("Bearer b")}};
  return d;
}

RemoteBatch batch_of(std::size_t n) {
  RemoteBatch b;
  for (std::size_t i = 0; i < n; ++i) {
    b.texts.push_back(fmt::format("query text number {}", i));
    b.positions.push_back(static_cast<std::uint32_t>(i));
    b.row_status.push_back(1);
    b.row_errors.emplace_back();
  }
  return b;
}

FakeHttpServer& wide_endpoint() {
  static const std::string body = reply_body();
  static FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
  });
  return server;
}

void BM_RemoteEmbed32(benchmark::State& state) {
  auto& server = wide_endpoint();
  auto client = *model::build_remote_client("b", declaration(server.base_url(), kDims, 4));
  for (auto _ : state) {
    auto out = remote_embed(*client, batch_of(kTexts));
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RemoteEmbed32)->UseRealTime();

std::size_t gather(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_BareCurlPostAndParse32(benchmark::State& state) {
  auto& server = wide_endpoint();
  nlohmann::ordered_json j;
  j["input"] = batch_of(kTexts).texts;
  j["model"] = "m";
  const std::string body = j.dump();
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer b");
    headers = curl_slist_append(headers, "content-type: application/json");
    std::string reply;
    curl_easy_setopt(c, CURLOPT_URL, server.base_url().c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, gather);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("POST failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    auto parsed = nlohmann::json::parse(reply);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareCurlPostAndParse32)->UseRealTime();

// Callers through the backend's admission against an endpoint holding each
// request 20 ms; each caller makes 4 forwards an iteration.
void held_callers(benchmark::State& state, int callers) {
  static FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.body = R"({"data":[{"index":0,"embedding":[0.5,0.5]}]})";
    r.delay = std::chrono::milliseconds(20);
    return r;
  });
  auto scheduler = concurrency::GpuScheduler::create({-1}, config::MemoryLimit::percent(90), 1,
                                                     concurrency::CudaDriver::open());
  ModelCacheOptions o;
  o.device_request.devices = {-1};
  o.device_request.ordinal = -1;
  o.scheduler = std::make_shared<const concurrency::GpuScheduler>(std::move(*scheduler));
  auto cache = std::make_shared<ModelCache>(std::move(o));
  if (!cache->with_remote_models({{"held", declaration(server.base_url(), 2, 4)}})) {
    state.SkipWithError("no endpoint");
    return;
  }
  InferenceContext context(cache, std::nullopt);
  auto backend = *context.load(model::ModelSource::parse("remote:held"), ModelTask::TextEmbedding);
  arrow::BinaryBuilder b(arrow::utf8());
  b.append("q");
  const auto column = *b.finish();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 4; ++k) {
          auto chunk = backend->prepare({column}, ModelTask::TextEmbedding);
          auto permit = backend->admit_forward();
          if (!chunk || !backend->forward(std::move(*chunk))) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a forward failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * callers * 4);
}

void BM_OneCallerHeld20ms(benchmark::State& state) {
  held_callers(state, 1);
}
void BM_SixteenCallersInFlight4Held20ms(benchmark::State& state) {
  held_callers(state, 16);
}
BENCHMARK(BM_OneCallerHeld20ms)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SixteenCallersInFlight4Held20ms)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace tavro::inference

BENCHMARK_MAIN();

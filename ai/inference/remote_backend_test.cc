// Remote embedding models against a loopback endpoint the test scripts:
// the exchange (retries and their waits, reply checks, row order, bounds on
// what the endpoint may send), the in-flight limit, and the model cache's
// remote entries and their identity. Every error text a case provokes is
// checked not to hold the configured credential.

#include "ai/inference/remote_backend.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/backend.h"
#include "ai/inference/model_cache.h"
#include "ai/model/http_status.h"
#include "ai/model/testing/fake_http_server.h"
#include "tests/support/assert_ok.h"

namespace tavro::inference {
namespace {

using model::testing::FakeHttpServer;
using model::testing::FakeRequest;
using model::testing::FakeResponse;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kSecret = "Bearer s3cr3t-t0ken";

// Answers requests from a script in order; the last answer repeats.
struct Script {
  std::vector<FakeResponse> answers;
  std::size_t next = 0;
  FakeResponse operator()(const FakeRequest&) {
    const auto& a = answers[std::min(next, answers.size() - 1)];
    ++next;
    return a;
  }
};

FakeResponse status(int code, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "") {
  FakeResponse r;
  r.status = code;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// {"data":[...]} answering the given (index, vector) pairs in that order.
FakeResponse vectors(const std::vector<std::pair<int, std::vector<float>>>& items) {
  std::vector<std::string> data;
  for (const auto& [index, v] : items)
    data.push_back(fmt::format(R"({{"object":"embedding","embedding":[{}],"index":{}}})",
                               fmt::join(v, ","), index));
  return status(
      200, {{"Content-Type", "application/json"}},
      fmt::format(R"({{"object":"list","data":[{}],"usage":{{"n":1}}}})", fmt::join(data, ",")));
}

config::RemoteModelConfig declaration(const std::string& url, std::size_t dims,
                                      std::uint32_t retries = 2) {
  config::RemoteModelConfig d;
  d.url = url;
  d.model = "embed-small";
  d.revision = "2024-01";
  d.dimensions = dims;
  d.max_retries = retries;
  d.timeout_secs = 10;
  d.headers = {{"Authorization", config::SecretValue::inline_text(std::string(kSecret))}};
  return d;
}

std::shared_ptr<const model::RemoteClient> client_for(const config::RemoteModelConfig& d) {
  auto c = model::build_remote_client("emb", d);
  EXPECT_TRUE(c.has_value());
  return *c;
}

arrow::Array texts(const std::vector<std::optional<std::string>>& rows) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (const auto& r : rows) {
    if (r) {
      b.append(*r);
    } else {
      b.append_null();
    }
  }
  return *b.finish();
}

Result<BackendOutput> embed(const model::RemoteClient& client,
                            const std::vector<std::optional<std::string>>& rows,
                            const CallControl& call = {}) {
  auto batch = remote_prepare(client, {texts(rows)}, ModelTask::TextEmbedding);
  if (!batch) return fail(std::move(batch.error()));
  return remote_embed(client, std::move(*batch), call);
}

std::string prefix(const std::string& url) {
  return "Backend error: remote:emb at " + url + ": ";
}

// --- the exchange, one table -------------------------------------------------

struct ExchangeCase {
  std::string name;
  std::vector<FakeResponse> answers;
  std::vector<std::optional<std::string>> rows;
  std::size_t dims = 2;
  std::uint32_t retries = 2;
  // Success: the output rows; failure: the detail after the remote prefix.
  std::vector<std::vector<float>> rows_out;
  std::string error;
  std::size_t requests = 1;
  // Least and most time between consecutive requests.
  std::vector<std::pair<Ms, Ms>> gaps;
  // The "input" sent, when checked.
  std::optional<std::string> sent;
};

std::string multibyte_body() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += (i % 2 == 0) ? "\xC3\xA9" : "\xE2\x82\xAC";  // é, €
  return s;
}

// Cases leave off the members they do not check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<ExchangeCase> exchange_cases() {
  const std::vector<std::optional<std::string>> two = {std::string("alpha"), std::string("beta")};
  const std::vector<std::vector<float>> two_out = {{1, 2}, {3, 4}};
  std::string cut;
  {
    const auto body = multibyte_body();
    std::size_t at = 0;
    for (int i = 0; i < 512; ++i) at += (i % 2 == 0) ? 2 : 3;
    cut = body.substr(0, at);
  }
  return {
      {"in_order",
       {vectors({{0, {1, 2}}, {1, {3, 4}}})},
       two,
       2,
       2,
       two_out,
       "",
       1,
       {},
       R"({"input":["alpha","beta"],"model":"embed-small"})"},
      {"reverse_order_is_the_same", {vectors({{1, {3, 4}}, {0, {1, 2}}})}, two, 2, 2, two_out},
      {"503_three_times",
       {status(503)},
       two,
       2,
       2,
       {},
       "503 Service Unavailable after 3 attempt(s)",
       3,
       {{Ms(250), Ms(450)}, {Ms(500), Ms(700)}}},
      {"503_then_success",
       {status(503), status(503), vectors({{0, {1, 2}}, {1, {3, 4}}})},
       two,
       2,
       2,
       two_out,
       "",
       3,
       {{Ms(250), Ms(450)}, {Ms(500), Ms(700)}}},
      {"no_retries_one_attempt",
       {status(500)},
       two,
       2,
       0,
       {},
       "500 Internal Server Error after 1 attempt(s)",
       1},
      {"retry_after_seconds_is_waited",
       {status(429, {{"Retry-After", "+1"}}), vectors({{0, {1, 2}}, {1, {3, 4}}})},
       two,
       2,
       2,
       two_out,
       "",
       2,
       {{Ms(1000), Ms(1300)}}},
      {"retry_after_date_falls_back",
       {status(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
        vectors({{0, {1, 2}}, {1, {3, 4}}})},
       two,
       2,
       2,
       two_out,
       "",
       2,
       {{Ms(250), Ms(450)}}},
      {"400_cut_to_512_characters",
       {status(400, {{"Content-Type", "text/plain; charset=utf-8"}}, multibyte_body())},
       two,
       2,
       2,
       {},
       "400 Bad Request: " + cut,
       1},
      // Configured headers carry credentials: a redirect is never followed.
      {"redirect_not_followed",
       {status(302, {{"Location", "/elsewhere"}}, "moved")},
       two,
       2,
       2,
       {},
       "302 Found: moved",
       1},
      {"404_not_retried",
       {status(404, {}, "no such route")},
       two,
       2,
       2,
       {},
       "404 Not Found: no such route",
       1},
      {"400_body_in_latin1",
       {status(400, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9")},
       two,
       2,
       2,
       {},
       "400 Bad Request: caf\xC3\xA9",
       1},
      {"unknown_status_phrase", {status(499)}, two, 2, 2, {}, "499 <unknown status code>: ", 1},
      {"missing_data",
       {status(200, {}, R"({"object":"list"})")},
       two,
       2,
       2,
       {},
       "unreadable response: missing field `data`",
       1},
      {"data_twice",
       {status(200, {}, R"({"data":[],"data":[]})")},
       two,
       2,
       2,
       {},
       "unreadable response: duplicate field `data`",
       1},
      {"not_json",
       {status(200, {}, "<html>")},
       two,
       2,
       2,
       {},
       "unreadable response: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'",
       1},
      {"array_form",
       {status(200, {}, R"([[{"index":1,"embedding":[3,4]},{"embedding":[1,2],"index":0}]])")},
       two,
       2,
       2,
       two_out},
      {"index_outside",
       {vectors({{0, {1, 2}}, {2, {3, 4}}})},
       two,
       2,
       2,
       {},
       "index 2 is outside the 2 input(s) sent",
       1},
      {"index_twice",
       {vectors({{0, {1, 2}}, {0, {3, 4}}})},
       two,
       2,
       2,
       {},
       "index 0 answered twice",
       1},
      {"index_missing", {vectors({{0, {1, 2}}})}, two, 2, 2, {}, "no vector for input 1", 1},
      {"wrong_width",
       {vectors({{0, std::vector<float>(384, 0.5f)}, {1, std::vector<float>(384, 0.5f)}})},
       {std::nullopt, std::string("a"), std::string("b")},
       768,
       2,
       {},
       "Inference error: row 1 has width 384, expected 768",
       1},
      {"infinite_as_f32",
       {status(200, {},
               R"({"data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[1e39,2]}]})")},
       {std::string("a"), std::nullopt, std::string("b")},
       2,
       2,
       {},
       "Inference error: row 2 has a non-finite value at component 0: 1e+39",
       1},
      {"all_empty_sends_nothing",
       {status(500)},
       {std::string(""), std::nullopt},
       3,
       2,
       {{0, 0, 0}, {0, 0, 0}},
       "",
       0},
      {"middle_empty_row_is_zero",
       {vectors({{0, {1, 2}}, {1, {3, 4}}})},
       {std::string("a"), std::string(""), std::string("c")},
       2,
       2,
       {{1, 2}, {0, 0}, {3, 4}},
       "",
       1,
       {},
       R"({"input":["a","c"],"model":"embed-small"})"},
  };
}
#pragma GCC diagnostic pop

TEST(RemoteExchange, ScriptedEndpointAnswers) {
  for (const auto& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    Script script{c.answers};
    FakeHttpServer server(std::ref(script));
    const auto url = server.base_url() + "/v1/embeddings";
    auto client = client_for(declaration(url, c.dims, c.retries));
    auto out = embed(*client, c.rows);
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), c.requests);
    for (std::size_t i = 0; i < c.gaps.size() && i + 1 < seen.size(); ++i) {
      const auto gap = std::chrono::duration_cast<Ms>(seen[i + 1].arrived - seen[i].arrived);
      EXPECT_GE(gap, c.gaps[i].first) << "gap " << i;
      EXPECT_LE(gap, c.gaps[i].second) << "gap " << i;
    }
    for (const auto& r : seen) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/v1/embeddings");
      EXPECT_EQ(r.headers.at("authorization"), kSecret);
    }
    if (c.sent && !seen.empty()) {
      EXPECT_EQ(seen[0].body, *c.sent);
    }
    if (c.error.empty()) {
      ASSERT_OK(out);
      ASSERT_EQ(out->row_status.size(), c.rows.size());
      for (std::size_t row = 0; row < c.rows.size(); ++row) {
        const bool usable = c.rows[row] && !c.rows[row]->empty();
        EXPECT_EQ(out->row_status[row], usable ? 1 : 0);
        EXPECT_EQ(out->row_errors[row], usable ? "" : "Empty or null text input");
        const auto& m = out->float_outputs.at(0);
        std::vector<float> got(m.begin() + row * c.dims, m.begin() + (row + 1) * c.dims);
        EXPECT_EQ(got, c.rows_out[row]) << "row " << row;
      }
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), prefix(url) + c.error);
      EXPECT_EQ(out.error().display().find(kSecret), std::string::npos);
    }
  }
}

// --- pure pieces ---------------------------------------------------------------

TEST(RemoteExchange, RetryAfterBackoffAndCut) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> after[] = {
      {"2", 2},
      {"+3", 3},
      {" \t7 ", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"3\x01", std::nullopt},
      {"\xC2\xB3", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, secs] : after)
    EXPECT_EQ(retry_after_secs(value), secs) << (value ? *value : "(absent)");

  const int waits[] = {250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
  for (std::uint32_t a = 0; a < 8; ++a) EXPECT_EQ(retry_backoff(a), Ms(waits[a])) << a;
  EXPECT_EQ(retry_backoff(4000000000u), Ms(8000));

  EXPECT_EQ(truncate_body("short"), "short");
  EXPECT_EQ(truncate_body(std::string(600, 'x')), std::string(512, 'x'));
  // Never splits a character: 511 'x', then a three-byte one, then more.
  EXPECT_EQ(truncate_body(std::string(511, 'x') + "\xE2\x82\xAC" + "yyy"),
            std::string(511, 'x') + "\xE2\x82\xAC");

  EXPECT_EQ(model::http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(model::http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(model::http_status_text(599), "599 <unknown status code>");
}

TEST(RemoteExchange, ReplyTextIsDecodedByItsCharset) {
  const struct {
    std::string body;
    std::optional<std::string> charset;
    std::string text;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xEF\xBB\xBF{}", std::nullopt, "{}"},
      {"a\xFF"
       "b",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {std::string("\xFF\xFE{\0}\0", 6), std::nullopt, "{}"},
      {std::string("\0{\0}", 4), "UTF-16BE", "{}"},
  };
  for (const auto& c : cases) {
    auto got = decode_reply_text(c.body, c.charset);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.text);
  }
  auto unknown = decode_reply_text("x", std::string("no-such-charset"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "the charset `no-such-charset` is not one this host can decode");
}

// --- transport -------------------------------------------------------------------

TEST(RemoteExchange, ErrorTextsShowTheUrlWithoutItsQueryValues) {
  // A key passed in the query string stays out of every text a client or log sees.
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.status = 400;
    r.body = "{}";
    return r;
  });
  const auto url =
      fmt::format("http://127.0.0.1:{}/v1/embeddings?api_key=s3cret-value", server.port());
  auto client = client_for(declaration(url, 2, 1));
  auto out = embed(*client, {std::string("a")});
  ASSERT_FALSE(out);
  const auto text = out.error().display();
  EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(prefix(config::redacted_url(url)))) << text;
}

TEST(RemoteExchange, RefusedConnectionIsRetriedAnUnparseableUrlIsNot) {
  // A port that was bound and is closed again refuses connections.
  int port = 0;
  {
    FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{}; });
    port = gone.port();
  }
  const auto url = fmt::format("http://127.0.0.1:{}/v1/embeddings", port);
  auto refused = client_for(declaration(url, 2, 1));
  const auto start = std::chrono::steady_clock::now();
  auto out = embed(*refused, {std::string("a")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), prefix(url) + "Couldn't connect to server after 2 attempt(s)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(250));

  auto bad = client_for(declaration("http://[::1/oops", 2, 3));
  const auto at = std::chrono::steady_clock::now();
  auto refused_at_once = embed(*bad, {std::string("a")});
  ASSERT_FALSE(refused_at_once);
  EXPECT_EQ(refused_at_once.error().display(),
            prefix("http://[::1/oops") + "URL using bad/illegal format or missing URL");
  EXPECT_LT(std::chrono::steady_clock::now() - at, Ms(250));
}

TEST(RemoteExchange, AConfiguredContentTypeIsSentAlone) {
  FakeHttpServer server([](const FakeRequest&) { return vectors({{0, {1, 2}}}); });
  auto d = declaration(server.base_url(), 2);
  d.headers.emplace("Content-Type", config::SecretValue::inline_text("application/json; v=2"));
  ASSERT_OK(embed(*client_for(d), {std::string("a")}));
  ASSERT_OK(embed(*client_for(declaration(server.base_url(), 2)), {std::string("a")}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto content_types = [](const FakeRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.header_lines) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "content-type") out.push_back(value);
    }
    return out;
  };
  EXPECT_EQ(content_types(seen[0]), std::vector<std::string>{"application/json; v=2"});
  EXPECT_EQ(content_types(seen[1]), std::vector<std::string>{"application/json"});
}

// The safe form of a server-given wait: capped by the call's deadline, the
// retry count untouched.
TEST(RemoteExchange, AHugeRetryAfterEndsAtTheDeadline) {
  FakeHttpServer server([](const FakeRequest&) { return status(429, {{"Retry-After", "99999"}}); });
  auto client = client_for(declaration(server.base_url(), 2, 2));
  const auto start = std::chrono::steady_clock::now();
  CallControl call;
  call.deadline = start + std::chrono::seconds(2);
  auto out = embed(*client, {std::string("a")}, call);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            prefix(server.base_url()) + "429 Too Many Requests after 1 attempt(s)");
  EXPECT_GE(took, Ms(1900));
  EXPECT_LT(took, Ms(4000));
  EXPECT_EQ(server.requests().size(), 1u);
}

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The safe form of reading a reply: past the bound for the rows asked, the
// transfer is cut; the memory of the process stays flat.
TEST(RemoteExchange, AnEndlessReplyIsCutAtItsBound) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.body = R"({"data":[{"index":0,"embedding":[)";
    r.stream_bytes = std::uint64_t{1} << 30;
    return r;
  });
  auto client = client_for(declaration(server.base_url(), 4));
  const auto before = peak_rss_kib();
  auto out = embed(*client, {std::string("a")});
  ASSERT_FALSE(out);
  const auto bound = reply_body_bound(1, 4);
  EXPECT_EQ(bound, 128u + (1u << 20));
  EXPECT_EQ(out.error().display(),
            prefix(server.base_url()) +
                fmt::format("unreadable response: the reply body is larger than the {} bytes "
                            "allowed",
                            bound));
  EXPECT_LT(server.streamed_bytes(), std::uint64_t{64} << 20);
  EXPECT_LT(peak_rss_kib() - before, 64u * 1024);
}

TEST(RemoteExchange, AStoppedCallEndsItsTransferAndItsWait) {
  for (const bool in_wait : {false, true}) {
    SCOPED_TRACE(in_wait ? "waiting between attempts" : "waiting for the reply");
    FakeHttpServer server([in_wait](const FakeRequest&) {
      if (in_wait) return status(503, {{"Retry-After", "30"}});
      auto r = vectors({{0, {1, 2}}});
      r.delay = Ms(30000);
      return r;
    });
    auto client = client_for(declaration(server.base_url(), 2));
    std::stop_source stop;
    CallControl call{stop.get_token(), std::nullopt};
    auto done =
        std::async(std::launch::async, [&] { return embed(*client, {std::string("a")}, call); });
    // Stopped once the request is at the endpoint.
    while (server.requests().empty()) std::this_thread::sleep_for(Ms(5));
    const auto at = std::chrono::steady_clock::now();
    stop.request_stop();
    auto out = done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(3));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), prefix(server.base_url()) + "the call was cancelled");
  }
}

// --- the model cache and the backend ------------------------------------------

struct RemoteCache {
  std::shared_ptr<const concurrency::GpuScheduler> scheduler;
  std::shared_ptr<ModelCache> cache;
};

// A cache on the CPU whose configured device list is `devices`.
RemoteCache remote_cache(const std::string& url, std::size_t in_flight,
                         std::vector<std::int32_t> devices = {-1}) {
  RemoteCache c;
  auto s = concurrency::GpuScheduler::create({-1}, config::MemoryLimit::percent(90), 2,
                                             concurrency::CudaDriver::open());
  EXPECT_TRUE(s.has_value());
  c.scheduler = std::make_shared<const concurrency::GpuScheduler>(std::move(*s));
  ModelCacheOptions o;
  o.device_request.devices = std::move(devices);
  o.device_request.ordinal = -1;
  o.scheduler = c.scheduler;
  c.cache = std::make_shared<ModelCache>(std::move(o));
  auto d = declaration(url, 2);
  d.max_in_flight = in_flight;
  EXPECT_TRUE(c.cache->with_remote_models({{"emb", d}}).has_value());
  return c;
}

TEST(RemoteModels, SixteenCallersSeeAtMostMaxInFlightOpenRequests) {
  FakeHttpServer server([](const FakeRequest&) {
    auto r = vectors({{0, {1, 2}}});
    r.delay = Ms(40);
    return r;
  });
  auto c = remote_cache(server.base_url(), 4);
  InferenceContext context(c.cache, std::nullopt);
  auto backend = context.load(model::ModelSource::parse("remote:emb"), ModelTask::TextEmbedding);
  ASSERT_OK(backend);
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      auto chunk = (*backend)->prepare({texts({std::string("q")})}, ModelTask::TextEmbedding);
      if (!chunk) return false;
      auto permit = (*backend)->admit_forward();
      return (*backend)->forward(std::move(*chunk)).has_value();
    }));
  }
  for (auto& f : callers) EXPECT_TRUE(f.get());
  EXPECT_EQ(server.requests().size(), 16u);
  EXPECT_LE(server.peak_open(), 4);
  EXPECT_GE(server.peak_open(), 2);
}

TEST(RemoteModels, CacheEntriesReserveNothingAndDescribeTheirEndpoint) {
  FakeHttpServer server([](const FakeRequest&) { return vectors({{0, {1, 2}}}); });
  const auto url = server.base_url() + "/v1/embeddings";
  // The configured devices leave out the session's own: only the
  // reference applies the placement check.
  auto c = remote_cache(url, 4, {0});
  auto handle = c.cache->get_or_load(model::ModelSource::parse("remote:emb"), std::nullopt);
  ASSERT_OK(handle);
  EXPECT_EQ(c.scheduler->device(-1)->used(), 0u);
  EXPECT_EQ(handle->bundle().embedding_dim(), 2u);
  const auto identity = describe_model(handle->bundle());
  EXPECT_EQ(identity.model_id, "remote:emb");
  const auto* run = std::get_if<store::RemoteRun>(&identity.run.value);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(*run, (store::RemoteRun{store::RemoteProtocol::OpenaiEmbeddings, url, "embed-small", 2,
                                    "2024-01"}));
  auto reference =
      c.cache->get_or_load_reference(model::ModelSource::parse("remote:emb"), std::nullopt);
  ASSERT_FALSE(reference);
  EXPECT_EQ(reference.error().display(),
            "Configuration error: device -1 is not one of the configured [gpu] devices [0]");

  auto open = remote_cache(url, 4);
  auto described = open.cache->get_or_load_reference(model::ModelSource::parse("remote:emb"),
                                                     ModelTask::TextEmbedding);
  ASSERT_OK(described);
  EXPECT_EQ((*described)->kind, ModelBundle::Kind::Remote);

  const struct {
    std::string model;
    ModelTask task;
    std::string error;
  } refusals[] = {
      {"remote:x", ModelTask::TextEmbedding,
       "Model error: remote:x: no remote model 'x' is declared: add [models.remote.x] to this "
       "deployment's configuration"},
      {"remote:emb", ModelTask::Classification,
       "Model error: remote:emb: the OpenaiEmbeddings protocol carries text embedding only; it "
       "cannot run classification"},
      {"remote:emb", ModelTask::ImageEmbedding,
       "Model error: remote:emb: the OpenaiEmbeddings protocol carries text embedding only; it "
       "cannot run image_embedding"},
  };
  for (const auto& r : refusals) {
    auto loaded = open.cache->get_or_load(model::ModelSource::parse(r.model), r.task);
    ASSERT_FALSE(loaded) << r.model;
    EXPECT_EQ(loaded.error().display(), r.error);
    auto ref = open.cache->get_or_load_reference(model::ModelSource::parse(r.model), r.task);
    ASSERT_FALSE(ref) << r.model;
    EXPECT_EQ(ref.error().display(), r.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(RemoteModels, TheBackendCostsRowsAndRefusesOtherTasksBeforeAnyRequest) {
  FakeHttpServer server([](const FakeRequest&) { return vectors({{0, {1, 2}}}); });
  auto c = remote_cache(server.base_url(), 4);
  InferenceContext context(c.cache, std::nullopt);
  auto backend = context.load(model::ModelSource::parse("remote:emb"), ModelTask::TextEmbedding);
  ASSERT_OK(backend);
  const auto rows = texts({std::string("a"), std::string(""), std::nullopt, std::string("d")});
  auto costs = (*backend)->row_costs({rows}, ModelTask::TextEmbedding);
  ASSERT_OK(costs);
  EXPECT_EQ(*costs, (std::vector<std::uint32_t>{1, 0, 0, 1}));
  auto max_cost = (*backend)->max_row_cost(ModelTask::TextEmbedding);
  ASSERT_OK(max_cost);
  EXPECT_EQ(*max_cost, 1u);
  EXPECT_EQ((*backend)->embedding_dim(), 2u);
  EXPECT_EQ((*backend)->target_std(), std::nullopt);
  const std::string refusal =
      "Model error: remote:emb: the OpenaiEmbeddings protocol carries text embedding only; it "
      "cannot run ner";
  EXPECT_EQ((*backend)->row_costs({rows}, ModelTask::Ner).error().display(), refusal);
  EXPECT_EQ((*backend)->max_row_cost(ModelTask::Ner).error().display(), refusal);
  EXPECT_EQ((*backend)->prepare({rows}, ModelTask::Ner).error().display(), refusal);
  EXPECT_TRUE(server.requests().empty());

  // A local model's input never reaches the endpoint.
  PreparedChunk foreign{std::make_shared<RunnerInput>(RunnerInput{PreparedInput{}})};
  auto wrong = (*backend)->forward(std::move(foreign));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "Inference error: an input prepared for another model's runner reached this one");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tavro::inference

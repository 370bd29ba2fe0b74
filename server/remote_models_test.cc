// Remote embedding models through the real tavro-server binary: a
// [models.remote.emb] declaration pointing at a loopback endpoint this test
// plays, its credentials given by the environment and by a secret file,
// EncodeQuery from @grpc/grpc-js (server/testing/remote_models_client.js).
// The endpoint sees the credentials; no status text and no log line does.

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/model/testing/fake_http_server.h"
#include "server/testing/server_process.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;
using model::testing::FakeHttpServer;
using model::testing::FakeRequest;
using model::testing::FakeResponse;

const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/remote_models_client.js";
constexpr std::string_view kEnvSecret = "Bearer env-s3cret-0451";
constexpr std::string_view kFileSecret = "file-s3cret-9917";

// Answers by the one text sent: "flaky" fails twice (503, then 429) before
// it is answered, "down" always fails, any other text gets its vector.
class Endpoint {
 public:
  FakeResponse operator()(const FakeRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const std::string text = body.at("input").at(0);
    const int seen = ++seen_[text];
    FakeResponse r;
    if (text == "down" || (text == "flaky" && seen == 1)) {
      r.status = 503;
      return r;
    }
    if (text == "flaky" && seen == 2) {
      r.status = 429;
      r.headers = {{"Retry-After", "0"}};
      return r;
    }
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"data":[{"embedding":[0.5,0.5,0.5,0.5],"index":0}],"model":"m"})";
    return r;
  }
  std::map<std::string, int> seen_;
};

TEST(RemoteModelsServer, EncodeQueryServesTheEndpointsVectorAndKeepsItsSecrets) {
  const fs::path dir = fresh_dir("remote-models");
  Endpoint endpoint;
  FakeHttpServer server(std::ref(endpoint));
  const std::string url = server.base_url() + "/v1/embeddings";
  std::ofstream(dir / "api-key") << kFileSecret << "\n";
  std::ofstream(dir / "tavro.toml")
      << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
      << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
      << "[gpu]\ndevice = -1\n[worker]\nenabled = false\n"
      << "[models.remote.emb]\nprotocol = \"openai_embeddings\"\nurl = \"" << url << "\"\n"
      << "model = \"m\"\nrevision = \"r1\"\ndimensions = 4\nmax_retries = 2\nmax_in_flight = 2\n"
      << "headers = { x-api-key = { file = \"" << (dir / "api-key").string() << "\" } }\n";
  ServerProcess process(
      TAVRO_SERVER_BINARY, {"--config", (dir / "tavro.toml").string()},
      {{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')},
       {"TAVRO_MODELS__REMOTE__EMB__HEADERS__AUTHORIZATION", std::string(kEnvSecret)}});
  ASSERT_TRUE(process.wait_listening()) << process.output();
  setenv("REMOTE_URL", url.c_str(), 1);
  auto [status, output] = run_node(TAVRO_NODE, kClient, "remote", process.flight_port(),
                                   {std::string(kEnvSecret), std::string(kFileSecret)});
  EXPECT_EQ(status, 0) << output << "\nserver:\n" << process.output();

  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.at("authorization"), kEnvSecret);
    EXPECT_EQ(r.headers.at("x-api-key"), kFileSecret);
  }
  EXPECT_EQ(endpoint.seen_["flaky"], 3);
  EXPECT_EQ(endpoint.seen_["down"], 3);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(), 0) << process.output();
  const auto logs = process.output();
  EXPECT_EQ(logs.find(kEnvSecret), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kFileSecret), std::string::npos) << logs;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavro::server::testing

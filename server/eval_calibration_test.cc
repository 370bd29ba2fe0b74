// The calibration evaluation through the real tavro-server binary, called by
// @grpc/grpc-js (server/testing/eval_client.js) over golden tables made with
// CREATE TABLE AS: the report's figures against a numpy reference, the
// intervals repeated bit for bit, the run row and the per-record rows read
// back, refusals, and a cancelled evaluation over a large cohort that frees
// its handler thread at once. The catalog is SQLite.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalog/catalog.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/testing/repo_test_support.h"
#include "numerics/testing/python_reference.h"
#include "server/testing/server_process.h"

namespace tavro::server::testing {
namespace {

using json = nlohmann::json;

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/eval_client.js";
const std::string kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

std::string literal(double x) {
  return fmt::format("'{:.17g}'::DOUBLE", x);
}

class EvalCalibration : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("eval-calibration"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ServerProcess> start(const std::string& limits = "") {
    auto path = dir_ / "tavro.toml";
    std::ofstream out(path);
    out << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << "[server.limits]\nmax_message_bytes = 67108864\n"
        << limits << "[worker]\nenabled = false\n[lease]\nduration_secs = 6\nheartbeat_secs = 2\n";
    out.close();
    auto server = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", path.string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  // The first column of each row of the server's catalog.
  std::vector<std::string> column(const std::string& sql) {
    catalog::SqliteOpenOptions o;
    o.artifact_dir = (dir_ / "art").string();
    auto c = catalog::Catalog::open_sqlite(o);
    EXPECT_TRUE(c);
    return c ? catalog::testing::first_column(*c, sql) : std::vector<std::string>{};
  }

  std::filesystem::path dir_;
};

struct Record {
  std::string id;
  double mean = 0, sd = 1;    // Gaussian
  std::vector<double> draws;  // sample
  double outcome = 0;
  std::map<std::string, std::string> tags;
};

// The numpy reference of every per-record score and overall figure: the
// closed-form Gaussian scores with math.erfc, the sample scores from the
// quadratic double sum and numpy's variance and quantiles.
constexpr const char* kReference = R"(
import json, math, sys
import numpy as np
recs = json.load(open(sys.argv[1]))
rows = []
for r in recs:
    y = r['outcome']
    if 'draws' in r:
        x = np.array(r['draws']); m = len(x)
        crps = float(np.abs(x - y).mean() - np.abs(x[:, None] - x[None, :]).sum() / (2.0 * m * m))
        mu = float(x.mean()); sd = float(np.sqrt(x.var(ddof=1)))
        nll = (y - mu) ** 2 / (2 * sd * sd) + 0.5 * math.log(2 * math.pi * sd * sd)
        pit = float((x <= y).sum()) / m
        s = np.sort(x)
        lo = float(np.quantile(s, 0.04999999999999999)); hi = float(np.quantile(s, 0.95))
    else:
        mu, sd = r['mean'], r['sd']; z = (y - mu) / sd
        cdf = 0.5 * math.erfc(-z / math.sqrt(2)); pdf = math.exp(-0.5 * z * z) / math.sqrt(2 * math.pi)
        crps = sd * (2 * pdf + (2 * cdf - 1) * z - 1 / math.sqrt(math.pi))
        nll = (y - mu) ** 2 / (2 * sd * sd) + 0.5 * math.log(2 * math.pi * sd * sd)
        pit = cdf
        lo = mu - 1.6448536269514722 * sd; hi = mu + 1.6448536269514722 * sd
    rows.append(dict(crps=crps, nll=nll, pit=pit, width=hi - lo, covered=bool(lo <= y <= hi)))
n = len(rows)
s = np.sort(np.array([r['pit'] for r in rows])); K = min(n, 10); ece = 0.0
for j in range(K):
    lo = n * j // K; hi = n * (j + 1) // K
    if hi == lo: continue
    L = hi - lo; mean = float(s[lo:hi].mean()); exp = (hi + lo) / (2.0 * n)
    ece += (L / n) * max(abs(mean - exp) - math.sqrt((1 - mean) * mean / L), 0.0)
print(json.dumps(dict(rows=rows, n=n, crps=float(np.mean([r['crps'] for r in rows])),
    nll=float(np.mean([r['nll'] for r in rows])), adaptive_ece=ece,
    sharpness=float(np.mean([r['width'] for r in rows])),
    coverage=float(np.mean([1.0 if r['covered'] else 0.0 for r in rows])))))
)";

void expect_close(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

TEST_F(EvalCalibration, ReportsEqualTheReferenceRepeatAndAreRecorded) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> spread(0.3, 2.5);
  std::vector<Record> gaussian, sample;
  const char* regions[] = {"north", "South", "east"};
  for (int i = 0; i < 40; ++i) {
    Record r{fmt::format("g{:02d}", i), normal(gen), spread(gen), {}, 0, {}};
    r.outcome = r.mean + r.sd * normal(gen) * 1.3;
    r.tags["region"] = regions[i % 3];
    if (i % 4 == 0) r.tags["Batch"] = "early";
    gaussian.push_back(r);
  }
  gaussian[5].tags.clear();
  for (int i = 0; i < 25; ++i) {
    Record r{fmt::format("s{:02d}", i), 0, 0, {}, normal(gen), {{"kind", i % 2 ? "odd" : "even"}}};
    for (int k = 0; k < 2 + i % 9; ++k) r.draws.push_back(normal(gen) + 0.2 * i);
    if (i == 3) r.draws = {1, 2, 3, 4};  // integers in the JSON array
    sample.push_back(r);
  }

  std::vector<std::string> rows_g, rows_s;
  for (const auto& r : gaussian)
    rows_g.push_back(fmt::format("('{}', {}, {}, {}, 'ignored')", r.id, literal(r.mean),
                                 literal(r.sd), literal(r.outcome)));
  for (const auto& r : sample) {
    std::vector<std::string> d;
    for (double x : r.draws)
      d.push_back(r.id == "s03" ? fmt::format("{}", x) : fmt::format("{:.17g}", x));
    rows_s.push_back(
        fmt::format("('{}', '[{}]', {})", r.id, fmt::join(d, ", "), literal(r.outcome)));
  }
  auto cohorts = [](const std::vector<Record>& rs) {
    json out = json::object();
    for (const auto& r : rs)
      if (!r.tags.empty()) out[r.id] = {{"tags", r.tags}};
    out["not-in-table"] = {{"tags", {{"region", "nowhere"}}}};
    return out;
  };
  const json input = {
      {"statements",
       {fmt::format("CREATE TABLE gold_g AS SELECT * FROM (VALUES {}) t(record_id, mean, sd, "
                    "outcome, note)",
                    fmt::join(rows_g, ", ")),
        fmt::format("CREATE TABLE gold_s AS SELECT * FROM (VALUES {}) t(record_id, draws, outcome)",
                    fmt::join(rows_s, ", ")),
        "CREATE TABLE gold_empty AS SELECT 'x' AS record_id, 1.0 AS mean, 1.0 AS sd, 1.0 AS "
        "outcome WHERE false",
        "CREATE TABLE gold_bad AS SELECT 'b1' AS record_id, '[1, null]' AS draws, 1.0::DOUBLE AS "
        "outcome"}},
      {"calls",
       {{{"source_id", "src-g"},
         {"golden_source", "gold_g"},
         {"shape", "CALIBRATION_SHAPE_GAUSSIAN"},
         {"cohorts", cohorts(gaussian)},
         {"tenant_id", "ignored"}},
        {{"source_id", "src-s"},
         {"golden_source", "gold_s"},
         {"shape", "CALIBRATION_SHAPE_SAMPLE"},
         {"cohorts", cohorts(sample)}},
        {{"source_id", "src-e"},
         {"golden_source", "gold_empty"},
         {"shape", "CALIBRATION_SHAPE_GAUSSIAN"}},
        {{"source_id", "src-b"},
         {"golden_source", "gold_bad"},
         {"shape", "CALIBRATION_SHAPE_SAMPLE"}},
        {{"source_id", ""}, {"golden_source", "gold_g"}, {"shape", "CALIBRATION_SHAPE_SAMPLE"}},
        {{"source_id", "x"},
         {"golden_source", "gold_g"},
         {"shape", "CALIBRATION_SHAPE_UNSPECIFIED"}}}}};
  const auto in_path = dir_ / "in.json", out_path = dir_ / "out.json";
  std::ofstream(in_path) << input.dump();

  auto server = start();
  auto [status, output] = run_node(TAVRO_NODE, kClient, "calibration", server->flight_port(),
                                   {in_path.string(), out_path.string()});
  ASSERT_EQ(status, 0) << output << server->output();
  // The catalog is the server's alone while it runs.
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0) << server->output();
  const auto results = json::parse(std::ifstream(out_path));
  ASSERT_EQ(results.size(), 6u);

  for (int which = 0; which < 2; ++which) {
    const auto& records = which == 0 ? gaussian : sample;
    const auto& result = results[which];
    ASSERT_TRUE(result["first"].contains("reply")) << result.dump();
    const auto& reply = result["first"]["reply"];
    json ref_in = json::array();
    for (const auto& r : records) {
      json one = {{"outcome", r.outcome}};
      if (which == 0)
        one["mean"] = r.mean, one["sd"] = r.sd;
      else
        one["draws"] = r.draws;
      ref_in.push_back(one);
    }
    const auto ref = json::parse(numerics::testing::run_python(kReference, ref_in.dump()));
    const auto& summary = reply["summary"];
    EXPECT_EQ(summary["n"], std::to_string(records.size()));
    for (const char* key : {"crps", "nll", "adaptive_ece", "sharpness", "coverage"})
      expect_close(summary[key].get<double>(), ref[key].get<double>(), key);
    ASSERT_EQ(reply["records"].size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& got = reply["records"][i];
      const auto& want = ref["rows"][i];
      EXPECT_EQ(got["record_id"], records[i].id);
      expect_close(got["crps"], want["crps"], records[i].id + " crps");
      expect_close(got["nll"], want["nll"], records[i].id + " nll");
      expect_close(got["pit"], want["pit"], records[i].id + " pit");
      expect_close(got["interval_width"], want["width"], records[i].id + " width");
      EXPECT_EQ(got["covered"], want["covered"]) << records[i].id;
      EXPECT_EQ(got["cohorts"], json(records[i].tags)) << records[i].id;
    }
    // Cohorts by tag, then value, in byte order; the intervals of a second
    // run are the same bits.
    const auto& groups = reply["cohort_groups"];
    const auto& again = result["second"]["reply"]["cohort_groups"];
    ASSERT_EQ(groups.size(), again.size());
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      keys.emplace_back(groups[i]["tag"], groups[i]["value"]);
      EXPECT_EQ(groups[i]["crps_ci_low"], again[i]["crps_ci_low"]);
      EXPECT_EQ(groups[i]["crps_ci_high"], again[i]["crps_ci_high"]);
      EXPECT_TRUE(groups[i].contains("crps_ci_low") && !groups[i]["crps_ci_low"].is_null());
      EXPECT_LE(groups[i]["crps_ci_low"].get<double>(), groups[i]["crps_ci_high"].get<double>());
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_NE(reply["eval_run_id"], result["second"]["reply"]["eval_run_id"]);
    if (which == 0) {
      EXPECT_EQ(
          keys,
          (std::vector<std::pair<std::string, std::string>>{
              {"Batch", "early"}, {"region", "South"}, {"region", "east"}, {"region", "north"}}));
    }

    // The run row and the per-record rows, as stored.
    const std::string run_id = reply["eval_run_id"];
    const auto where = fmt::format(" FROM eval_runs WHERE run_id = '{}'", run_id);
    EXPECT_EQ(column("SELECT eval_type" + where),
              std::vector<std::string>{which == 0 ? "calibration_gaussian" : "calibration_sample"});
    EXPECT_EQ(column("SELECT COALESCE(model_id, 'NULL') || '|' || COALESCE(k, 'NULL') || '|' || "
                     "source_id || '|' || golden_source || '|' || status || '|' || tenant_id" +
                     where),
              std::vector<std::string>{fmt::format("NULL|NULL|{}|{}|completed|{}",
                                                   which == 0 ? "src-g" : "src-s",
                                                   which == 0 ? "gold_g" : "gold_s", kTenant)});
    const auto metrics = json::parse(column("SELECT metrics" + where).at(0));
    std::vector<std::string> metric_keys;
    for (const auto& [k, v] : metrics.items()) metric_keys.push_back(k);
    std::sort(metric_keys.begin(), metric_keys.end());
    EXPECT_EQ(metric_keys, (std::vector<std::string>{"adaptive_ece", "coverage", "crps", "n", "nll",
                                                     "sharpness"}));
    EXPECT_EQ(metrics["n"], records.size());
    EXPECT_EQ(metrics["crps"].get<double>(), summary["crps"].get<double>());
    const auto stamp = column("SELECT created_at" + where).at(0);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << stamp;

    const auto& per_query = result["per_query"];
    ASSERT_EQ(per_query.size(), records.size());
    for (const auto& row : per_query) {
      EXPECT_EQ(row["eval_run_id"], run_id);
      const auto m = json::parse(row["metrics"].get<std::string>());
      std::vector<std::string> mk;
      for (const auto& [k, v] : m.items()) mk.push_back(k);
      EXPECT_EQ(mk, (std::vector<std::string>{"coverage", "crps", "interval_width", "nll", "pit"}));
      const auto& rec = *std::find_if(records.begin(), records.end(),
                                      [&](const Record& r) { return r.id == row["query_id"]; });
      EXPECT_EQ(json::parse(row["cohorts"].get<std::string>()), json(rec.tags));
      EXPECT_EQ(row["metrics"].get<std::string>().find(' '), std::string::npos);
    }
  }

  auto refusal = [&](int i) { return results[i]["first"]["error"]; };
  EXPECT_EQ(refusal(2)["details"],
            "Eval error: eval_calibration requires at least one held-out prediction");
  EXPECT_EQ(refusal(2)["code"], 3);  // INVALID_ARGUMENT
  EXPECT_EQ(
      column("SELECT CAST(count(*) AS TEXT) FROM eval_runs WHERE golden_source = 'gold_empty'"),
      std::vector<std::string>{"0"});
  EXPECT_EQ(refusal(3)["details"].get<std::string>().rfind(
                "Eval error: calibration draws JSON parse failed for record b1: ", 0),
            0u)
      << refusal(3);
  EXPECT_EQ(refusal(4)["details"], "source_id is required");
  EXPECT_EQ(refusal(5)["details"], "calibration shape must be GAUSSIAN or SAMPLE");
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM eval_runs"), std::vector<std::string>{"4"});
}

// One handler thread (a quarter of four in-flight permits): the small call
// after the cancelled one is served only if the cancelled one's bootstrap
// gave the thread back.
TEST_F(EvalCalibration, ACancelledEvaluationFreesItsThreadAtOnce) {
  auto server = start("max_in_flight = 4\nmax_in_flight_per_connection = 4\n");
  const auto ready = dir_ / "ready", go = dir_ / "go";
  auto client = std::async(std::launch::async, [&] {
    return run_node(TAVRO_NODE, kClient, "cancelled", server->flight_port(),
                    {"200000", ready.string(), go.string()});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (server->output().find("calibration evaluation scoring") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline &&
         client.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  const bool scoring = server->output().find("calibration evaluation scoring") != std::string::npos;
  std::ofstream(go) << "go";
  auto [status, output] = client.get();
  ASSERT_TRUE(scoring) << output << server->output();
  EXPECT_EQ(status, 0) << output;
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM eval_runs WHERE golden_source = 'big'"),
            std::vector<std::string>{"0"});
}

// Every EvalService method answers through the binary: the refusals in
// their order, before any work; calls that pass them reach the work (no
// UNIMPLEMENTED); each call, refused or not, is counted once.
TEST_F(EvalCalibration, EveryEvalMethodAnswersAndIsCounted) {
  auto server = start();
  const auto out_path = dir_ / "service.json";
  auto [status, output] =
      run_node(TAVRO_NODE, kClient, "service", server->flight_port(), {out_path.string()});
  ASSERT_EQ(status, 0) << output << server->output();
  const auto metrics = http(server->health_url("/metrics"));
  const auto results = json::parse(std::ifstream(out_path));
  const int kInvalid = 3;
  struct Want {
    int code;  // -1: any failure but UNIMPLEMENTED
    std::string details;
  };
  const std::vector<Want> want = {
      {kInvalid, "source_id is required"},
      {kInvalid, "golden_source is required"},
      {-1, "nowhere"},
      {kInvalid, "embedding_tables requires at least two tables"},
      {kInvalid, "source_id is required"},
      {-1, "result table `a` not found"},
      {kInvalid, "model_id is required"},
      {kInvalid, "source_id is required"},
      {kInvalid, "golden_source is required"},
      {kInvalid, "label_column is required"},
      {kInvalid, "columns is required"},
      {kInvalid, "task must be specified"},
      {kInvalid, "task must be specified"},
      {kInvalid, "task must be specified"},
      {kInvalid, "Eval error: Golden dataset missing required column 'id'"},
      {kInvalid, "golden_source is required"},
      {kInvalid, "eval_run_id is required"},
  };
  ASSERT_EQ(results.size(), want.size() + 1) << results.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(fmt::format("call {}: {}", i, results[i].dump()));
    ASSERT_TRUE(results[i].contains("error"));
    const int code = results[i]["error"]["code"].get<int>();
    if (want[i].code < 0) {
      EXPECT_NE(code, 12);
      EXPECT_NE(results[i]["error"]["details"].get<std::string>().find(want[i].details),
                std::string::npos);
    } else {
      EXPECT_EQ(code, want[i].code);
      EXPECT_EQ(results[i]["error"]["details"], want[i].details);
    }
  }
  EXPECT_EQ(results.back()["reply"]["rows"], json::array());
  EXPECT_NE(metrics.body.find(fmt::format("tavro_eval_invocations_total {}\n", results.size())),
            std::string::npos)
      << metrics.body;
}

}  // namespace
}  // namespace tavro::server::testing

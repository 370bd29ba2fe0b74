// Searches through the real tavro-server binary, called by @grpc/grpc-js
// (server/testing/search_serving_client.js), against the same searches run
// in process on the same catalog and result root before the server
// started: tables of all four storage precisions, written as one segment
// and as five (a CTAS and four INSERTs), searched with and without
// selected columns and a filter. The client then checks what a served
// search may cache: a new version, a drop, and another tenant asking for a
// table already searched.

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/search_serving_client.js";
constexpr int kRows = 300;
constexpr int kWidth = 16;
constexpr int kQueries = 3;

class SearchServing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("search-serving");
    fs::create_directories(dir_ / "data" / "docs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_path() const { return dir_ / "tavro.toml"; }
  void write_config(std::string_view precision) {
    write_served_config(config_path(), dir_, dir_ / "data", precision);
  }
  std::unique_ptr<InProcessServer> open() {
    auto opened = open_in_process(config_path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened ? std::move(*opened) : nullptr;
  }

  // Clustered unit vectors, row i keyed k<i>; the queries lie near rows.
  void make_vectors() {
    std::mt19937 rng(51);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(12, std::vector<float>(kWidth));
    for (auto& c : centres)
      for (auto& x : c) x = normal(rng);
    auto unit = [](std::vector<float> v) {
      float sum = 0;
      for (float x : v) sum += x * x;
      for (auto& x : v) x /= std::sqrt(sum);
      return v;
    };
    for (int i = 0; i < kRows; ++i) {
      std::vector<float> v(kWidth);
      for (int k = 0; k < kWidth; ++k)
        v[static_cast<std::size_t>(k)] =
            centres[static_cast<std::size_t>(i) % centres.size()][static_cast<std::size_t>(k)] +
            0.4f * normal(rng);
      rows_.push_back(unit(std::move(v)));
    }
    for (int q = 0; q < kQueries; ++q) {
      std::vector<float> v = rows_[static_cast<std::size_t>(q * 97 % kRows)];
      for (auto& x : v) x += 0.2f * normal(rng);
      queries_.push_back(unit(std::move(v)));
    }
    std::ofstream docs(dir_ / "data" / "docs" / "docs.csv");
    docs << "id,bucket,body\n";
    for (int i = 0; i < kRows; ++i) docs << fmt::format("k{},{},text {}\n", i, i % 4, i);
  }

  // The in-process answer of every case: per table and case, per query,
  // the rows' ids, similarities and (when selected) bodies, in order.
  nlohmann::json expected_answers(const InProcessServer& s) {
    const ai::LocalSession local = s.local();
    const ai::RequestContext a{*parse_tenant_id(kTenantA)};
    nlohmann::json out = nlohmann::json::object();
    out["queries"] = queries_;
    for (const auto& table : tables_) {
      struct Case {
        std::string name;
        std::vector<std::string> select;
        std::optional<std::string> filter;
      };
      for (const Case& c :
           {Case{"plain", {}, std::nullopt}, Case{"select", {"body", "_row_id"}, {}},
            Case{"filter", {}, std::string("bucket = 1")}}) {
        nlohmann::json per_query = nlohmann::json::array();
        for (const auto& q : queries_) {
          ai::SessionSearchRequest r;
          r.source_id = "docs";
          r.embedding_table = table;
          r.query = q;
          r.k = 10;
          r.select = c.select;
          r.filter = c.filter;
          auto batches = local.search(a, r);
          EXPECT_TRUE(batches) << table << " " << c.name << ": "
                               << (batches ? "" : batches.error().display());
          nlohmann::json rows = nlohmann::json::array();
          if (batches)
            for (const auto& b : *batches)
              for (std::int64_t i = 0; i < b.num_rows(); ++i) {
                nlohmann::json row;
                row["id"] = std::string(b.column_by_name("_row_id").bytes(i));
                // Null where the selection left the score out.
                const arrow::Array similarity = b.column_by_name("similarity");
                row["similarity"] = similarity.is_null(i)
                                        ? nlohmann::json()
                                        : nlohmann::json(similarity.value<float>(i));
                if (!c.select.empty()) row["body"] = std::string(b.column_by_name("body").bytes(i));
                rows.push_back(std::move(row));
              }
          EXPECT_FALSE(rows.empty()) << table << " " << c.name;
          per_query.push_back(std::move(rows));
        }
        out["cases"].push_back({{"table", table},
                                {"case", c.name},
                                {"select", c.select},
                                {"filter", c.filter ? nlohmann::json(*c.filter) : nlohmann::json()},
                                {"answers", std::move(per_query)}});
      }
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::vector<float>> rows_;
  std::vector<std::vector<float>> queries_;
  std::vector<std::string> tables_;
};

TEST_F(SearchServing, ServedSearchesAnswerAsInProcessAndNeverServeAStaleOrForeignTable) {
  make_vectors();
  const TenantId a = *parse_tenant_id(kTenantA);
  bool first = true;
  for (std::string precision : {"f32", "f16", "int8", "binary"}) {
    write_config(precision);
    auto in_process = open();
    ASSERT_TRUE(in_process);
    if (first) {
      ASSERT_OK(add_file_source(*in_process, a, "docs", dir_ / "data" / "docs"));
    }
    first = false;
    for (int segments : {1, 5}) {
      tables_.push_back(fmt::format("emb_{}_{}", precision, segments));
      ASSERT_OK(write_embedding_table(*in_process, a, "docs", tables_.back(), rows_, segments));
    }
  }
  {
    auto in_process = open();
    ASSERT_TRUE(in_process);
    std::ofstream(dir_ / "expected.json") << expected_answers(*in_process).dump();
  }
  auto server = std::make_unique<ServerProcess>(
      TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config_path().string()},
      std::vector<std::pair<std::string, std::string>>{
          {"TAVRO_AUDIT_MASTER_KEY", kServedMasterKey}});
  ASSERT_TRUE(server->wait_listening()) << server->output();
  for (const std::string test_case : {"equal", "cache"}) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server->flight_port(),
                                     {(dir_ / "expected.json").string()});
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server->output();
  }
}

}  // namespace
}  // namespace tavro::server::testing

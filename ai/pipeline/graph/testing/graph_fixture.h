#pragma once

// Test-only: an AI session (catalog, engine, result store) to run the graph
// verbs on, with embedding tables written from vectors the test holds and
// the graph tables read back as the engine scans them.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/session/testing/ai_session_fixture.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/store/manifest/materialization_env.h"

namespace tavro::pipeline::graph::testing {

using ai::testing::Backend;
using ai::testing::kNone;
using Rows = std::vector<std::pair<std::string, std::vector<float>>>;

struct Edge {
  std::string src;
  std::string dst;
  std::int32_t rank = 0;
  float similarity = 0;
  bool operator==(const Edge&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Edge& e) {
    return os << e.src << "->" << e.dst << " #" << e.rank << " " << e.similarity;
  }
};

inline Rows clustered_rows(std::size_t n, std::size_t dims, std::uint64_t seed = 7) {
  const auto data = index::testing::clustered_vectors(n, dims, 0, 64, 0.35f, seed);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.emplace_back(fmt::format("c{:05}", i),
                      std::vector<float>(data.row(i).begin(), data.row(i).end()));
  return rows;
}

class GraphFixture : public ai::testing::AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    open();
  }

  // An embedding table of source "src", shared (no tenant).
  void write_embeddings(const std::string& name, const Rows& rows, std::int32_t width = 0) {
    if (width == 0)
      width = rows.empty() ? 2 : static_cast<std::int32_t>(rows.front().second.size());
    store::NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    q.key_column = "id";
    q.model = "acme/enc";
    q.task = config::ModelTask::TextEmbedding;
    q.dimensions = width;
    using PD = store::ProducingDescriptor;
    ASSERT_OK(ai_->store()->write_table(
        q, width, rows,
        store::FinishInputs{{store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                            PD{PD::Embedding{"acme/enc",
                                             config::ModelTask::TextEmbedding,
                                             "src",
                                             {"body"},
                                             "id",
                                             static_cast<std::uint64_t>(width)}},
                            store::materialization_env_host()}));
  }
  // The table's index is gone: searches of it must scan.
  void drop_segments(const std::string& name) {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(name));
    run("DELETE FROM index_segments WHERE table_name = $1", a);
  }

  arrow::RecordBatch scan(const std::string& sql) {
    auto conn = ai_->db_session().connect(std::nullopt);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto stream = (*conn)->query_arrow(sql);
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) return {};
    ArrowArrayStream s = stream->release();
    auto contents = arrow::import_stream(&s);
    EXPECT_TRUE(contents);
    auto all = arrow::concatenate_batches(contents->schema, contents->batches);
    EXPECT_TRUE(all);
    return all ? *all : arrow::RecordBatch{};
  }

  std::vector<Edge> edges(const std::string& table) {
    const arrow::RecordBatch b =
        scan(fmt::format("SELECT src, dst, rank, similarity FROM tavro.\"{}\"", table));
    std::vector<Edge> out;
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      out.push_back({std::string(b.column(0).bytes(i)), std::string(b.column(1).bytes(i)),
                     b.column(2).values<std::int32_t>()[i], b.column(3).values<float>()[i]});
    return out;
  }

  ai::LocalSession local() const { return ai::LocalSession(ai_); }
};

}  // namespace tavro::pipeline::graph::testing

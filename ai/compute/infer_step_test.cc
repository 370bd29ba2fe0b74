// The infer kind over a source large enough that the engine reads and
// sorts it with several threads: every row's `_ordinal` is its rank in key
// order, each row comes back once, and its vector is the model's own for
// the row's text.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "ai/session/testing/local_bert.h"
#include "base/quoting.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::compute {
namespace {

using ai::testing::kA;
using ai::testing::tenant_a;

// Just past one Parquet row group (122,880 rows): the engine scans and sorts
// the file with two threads, and a feed by the engine's threads numbered the
// second group's rows first; a single group stayed in order.
constexpr std::int64_t kRows = 125000;
constexpr std::int64_t kTexts = 8;

class InferOrderTest : public ai::testing::AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    std::mt19937 rng(7);
    model_ = ai::testing::write_local_bert(dir_.path(), *config_, rng);
    for (std::int64_t t = 0; t < kTexts; ++t)
      texts_.push_back(tokenizers::testing::synthetic_text(rng, 1 + t % 3));
    config_->engine.execution_threads = 4;
    config_->inference.partitions = 2;
    // Few, large forwards: the test is about the numbering, not the model.
    config_->inference.batch_size = 1024;
    // Keys in the file run out of order: row i holds key (i * 7919) mod n,
    // every key once; key k's text is texts[k mod 8].
    std::string list;
    for (const auto& t : texts_) list += (list.empty() ? "" : ", ") + quote_string_literal(t);
    ASSERT_OK(testing::write_parquet(
        data_dir_ / "docs" / "d.parquet",
        fmt::format("SELECT k AS id, [{}][k % {} + 1] AS body FROM (SELECT (i * 7919) % {} AS k "
                    "FROM range({}) t(i))",
                    list, kTexts, kRows, kRows)));
    ASSERT_OK(testing::add_file_source(*catalog_, data_dir_, "docs", tenant_a()));
    ASSERT_NO_FATAL_FAILURE(open());
  }

  std::filesystem::path model_;
  std::vector<std::string> texts_;
};

TEST_P(InferOrderTest, OrdinalsFollowKeyOrderOverAManyThreadedSource) {
  std::vector<std::vector<float>> want;
  {
    auto m = tavro::testing::load_on_cpu(model_, model::ModelTask::TextEmbedding);
    ASSERT_OK(m);
    for (const auto& t : texts_) {
      arrow::BinaryBuilder b(arrow::utf8());
      b.append(t);
      auto out = (*m)->forward(*(*m)->prepare({*b.finish()}, model::ModelTask::TextEmbedding));
      ASSERT_TRUE(out.has_value());
      want.push_back(out->float_outputs.at(0));
    }
  }
  job::Infer spec{"docs",   "local:bert", config::ModelTask::TextEmbedding,
                  {"body"}, "id",         job::CachePolicy::Bypass};
  auto rows = local().infer(kA, spec);
  ASSERT_OK(rows);

  std::vector<std::uint8_t> seen(static_cast<std::size_t>(kRows), 0);
  std::int64_t total = 0, drifted = 0, wrong = 0;
  std::string examples;
  for (const auto& b : rows->batches) {
    const auto& row_id = b.column_by_name("_row_id");
    const auto& ordinal = b.column_by_name("_ordinal");
    const auto& status = b.column_by_name("_status");
    const auto& vector = b.column_by_name("vector");
    const auto width = static_cast<std::int64_t>(vector.type()->width());
    const arrow::Array values = vector.child(0);
    for (std::int64_t i = 0; i < b.num_rows(); ++i, ++total) {
      const std::int64_t key = std::stoll(std::string(row_id.bytes(i)));
      ASSERT_TRUE(key >= 0 && key < kRows) << key;
      ASSERT_EQ(seen[key]++, 0) << "key " << key << " came back twice";
      // Keys are 0..n-1, so a row's rank in key order is its key.
      if (ordinal.value<std::uint64_t>(i) != static_cast<std::uint64_t>(key)) {
        if (++drifted <= 5)
          examples += fmt::format(" key {} has _ordinal {};", key, ordinal.value<std::uint64_t>(i));
      }
      const auto& w = want[static_cast<std::size_t>(key % kTexts)];
      bool same = status.bytes(i) == "ok" && static_cast<std::size_t>(width) == w.size();
      const auto [begin, end] = vector.list_range(i);
      for (std::int64_t j = 0; same && j < width; ++j)
        same = std::abs(values.value<float>(begin + j) - w[j]) <= 1e-4f * std::max(1.0f, w[j]);
      if (!same) ++wrong;
    }
  }
  EXPECT_EQ(total, kRows);
  EXPECT_EQ(drifted, 0) << "rows numbered out of key order:" << examples;
  EXPECT_EQ(wrong, 0) << "rows whose vector is not the model's for their text";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, InferOrderTest, ::testing::Values(ai::testing::Backend::Sqlite));

}  // namespace
}  // namespace tavro::compute

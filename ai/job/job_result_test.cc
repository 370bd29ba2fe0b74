#include "ai/job/job_result.h"

#include <gtest/gtest.h>

namespace tavro::job {
namespace {

TEST(JobResultTest, GoldenTextsRoundTrip) {
  struct Case {
    JobResult result;
    std::string text;
  };
  const Case cases[] = {
      {{TableResult{"t", CacheOutcome::computed()}},
       R"({"kind":"table","table":"t","cache_outcome":{"outcome":"computed"}})"},
      {{TableResult{"t2", CacheOutcome::reused_table("t1")}},
       R"({"kind":"table","table":"t2","cache_outcome":{"outcome":"reused","reused":{"table":"t1"}}})"},
      {{ModelResult{"m", "s3://b/models/m", std::nullopt, CacheOutcome::computed()}},
       R"({"kind":"model","model_id":"m","artifact_path":"s3://b/models/m","metrics":null,)"
       R"("cache_outcome":{"outcome":"computed"}})"},
      {{ModelResult{"m", "/a \"q\"\n", R"({"final_loss":0.5})", CacheOutcome::reused_model("m0")}},
       R"({"kind":"model","model_id":"m","artifact_path":"/a \"q\"\n",)"
       R"("metrics":"{\"final_loss\":0.5}","cache_outcome":{"outcome":"reused",)"
       R"("reused":{"model":"m0"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.to_json(), c.text);
    auto read = JobResult::from_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_TRUE(*read == c.result) << c.text;
  }
}

TEST(JobResultTest, SkipsWhatItDoesNotKnow) {
  const std::pair<std::string, JobResult> cases[] = {
      {R"({"table":"t","extra":{"any":[1,2]},"cache_outcome":{"outcome":"computed","note":1},)"
       R"("kind":"table"})",
       {TableResult{"t", CacheOutcome::computed()}}},
      {R"({"kind":"model","model_id":"m","artifact_path":"p","cache_outcome":{"outcome":"computed"}})",
       {ModelResult{"m", "p", std::nullopt, CacheOutcome::computed()}}},
  };
  for (const auto& [text, want] : cases) {
    auto read = JobResult::from_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error().display();
    EXPECT_TRUE(*read == want) << text;
    // What was skipped is gone when the result is written again.
    EXPECT_EQ(read->to_json(), want.to_json());
  }
}

TEST(JobResultTest, Refusals) {
  struct Case {
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {R"({"table":"t"})", "missing field `kind`"},
      {R"({"kind":"table","kind":"table"})", "duplicate field `kind`"},
      {R"({"kind":"tables"})", "unknown variant `tables`, expected `model` or `table`"},
      {R"({"kind":"model","model_id":"m","artifact_path":"p"})", "missing field `cache_outcome`"},
      {R"({"kind":"table","table":"t","table":"u","cache_outcome":{"outcome":"computed"}})",
       "duplicate field `table`"},
      {R"({"kind":"table","table":"t","cache_outcome":{}})",
       "cache_outcome: missing field `outcome`"},
      {R"({"kind":"table","table":"t","cache_outcome":{"outcome":"reused"}})",
       "cache_outcome: missing field `reused`"},
      {R"({"kind":"table","table":"t","cache_outcome":{"outcome":"kept"}})",
       "cache_outcome.outcome: unknown variant `kept`, expected `computed` or `reused`"},
      {R"({"kind":"table","table":"t","cache_outcome":{"outcome":"reused","reused":{"view":"v"}}})",
       "cache_outcome.reused: unknown variant `view`, expected `table` or `model`"},
      {R"({"kind":"table","table":7,"cache_outcome":{"outcome":"computed"}})",
       "table: invalid type: integer `7`, expected a string"},
      {R"({"kind":"table","table":"t","cache_outcome":{"outcome":"computed"}} {})",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = JobResult::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

}  // namespace
}  // namespace tavro::job

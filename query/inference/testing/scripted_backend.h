#pragma once

// A model backend whose answers the test scripts: each row costs what
// `cost` says of its first content column's text, each forward either runs
// out of memory (when `out_of_memory` says so for its row count) or gives
// every row the embedding {text length, the number after the text's first
// letter, ...}. It counts loads and records the row count and the cost
// range of every forward, and tells the test after each one.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "query/inference/inference_spec.h"

namespace tavro::query::testing {

struct Script {
  std::uint64_t width = 4;
  std::uint64_t cap = 512;
  std::function<std::uint32_t(std::string_view)> cost = [](std::string_view) { return 8u; };
  std::function<bool(std::size_t rows)> out_of_memory = [](std::size_t) { return false; };
  std::optional<RegressionForm> form;
  bool fail_load = false;
  // Called after each forward with how many forwards ran so far.
  std::function<void(std::size_t forwards)> after_forward = [](std::size_t) {};
};

struct ScriptLog {
  std::atomic<int> loads{0};
  std::mutex mu;
  std::vector<std::size_t> forwards;  // rows of each forward, failed ones too
  // The least and the greatest row cost of each forward, in the same order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cost_ranges;
  std::vector<std::size_t> snapshot() {
    std::lock_guard lock(mu);
    return forwards;
  }
};

class ScriptedBackend final : public ModelBackend {
 public:
  ScriptedBackend(const Script& script, std::shared_ptr<ScriptLog> log)
      : script_(script), log_(std::move(log)) {}
  std::uint64_t embedding_dim() const override { return script_.width; }
  std::optional<float> target_std() const override { return std::nullopt; }
  std::optional<RegressionForm> regression_form() const override { return script_.form; }
  Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                               ModelTask) const override {
    std::vector<std::uint32_t> out;
    const auto& c = columns.at(0);
    for (std::int64_t i = 0; i < c.length(); ++i) out.push_back(script_.cost(c.bytes(i)));
    return out;
  }
  Result<std::uint64_t> max_row_cost(ModelTask) const override { return script_.cap; }
  Result<PreparedChunk> prepare(const std::vector<arrow::Array>& columns,
                                ModelTask) const override {
    std::vector<std::string> texts;
    const auto& c = columns.at(0);
    for (std::int64_t i = 0; i < c.length(); ++i) texts.emplace_back(c.bytes(i));
    return PreparedChunk{std::move(texts)};
  }
  ForwardPermit admit_forward() const override { return ForwardPermit(nullptr); }
  std::expected<BackendOutput, ForwardError> forward(PreparedChunk chunk) const override {
    auto texts = std::any_cast<std::vector<std::string>>(std::move(chunk.value));
    std::size_t forwards = 0;
    std::pair<std::uint32_t, std::uint32_t> range{UINT32_MAX, 0};
    for (const auto& t : texts) {
      const std::uint32_t c = script_.cost(t);
      range = {std::min(range.first, c), std::max(range.second, c)};
    }
    {
      std::lock_guard lock(log_->mu);
      log_->forwards.push_back(texts.size());
      log_->cost_ranges.push_back(range);
      forwards = log_->forwards.size();
    }
    script_.after_forward(forwards);
    if (script_.out_of_memory(texts.size()))
      return std::unexpected(ForwardError{ForwardError::OutOfMemory{"CUDA out of memory (fake)"}});
    BackendOutput out;
    std::vector<float> head;
    for (const auto& t : texts) {
      head.push_back(static_cast<float>(t.size()));
      for (std::uint64_t j = 1; j < script_.width; ++j)
        head.push_back(static_cast<float>(std::stoul(t.substr(1))));
    }
    out.float_outputs.push_back(std::move(head));
    out.head_shapes.emplace_back(texts.size(), script_.width);
    out.row_status.assign(texts.size(), 1);
    out.row_errors.assign(texts.size(), "");
    return out;
  }

 private:
  Script script_;
  std::shared_ptr<ScriptLog> log_;
};

class ScriptedLoader final : public BackendLoader {
 public:
  explicit ScriptedLoader(Script script)
      : script_(std::move(script)), log_(std::make_shared<ScriptLog>()) {}
  Result<std::shared_ptr<const ModelBackend>> load(const ModelSource& source,
                                                   ModelTask) const override {
    log_->loads++;
    if (script_.fail_load) return fail(inference_error("no model at " + source.display()));
    return std::make_shared<const ScriptedBackend>(script_, log_);
  }
  ScriptLog& log() const { return *log_; }

 private:
  Script script_;
  std::shared_ptr<ScriptLog> log_;
};

}  // namespace tavro::query::testing

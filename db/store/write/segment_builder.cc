#include "db/store/write/segment_builder.h"

#include <sched.h>

#include <fmt/format.h>

namespace tavro::store {

struct SegmentBuilder::Slots {
  std::mutex mu;
  std::condition_variable freed;
  std::size_t free = 0;
  void acquire() {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return free > 0; });
    --free;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      ++free;
    }
    freed.notify_one();
  }
};

namespace {

// A segment without an index builder: its rows are checked and counted.
Result<BuiltSegment> rows_only(SegmentRows rows, std::uint64_t dimensions,
                               const config::AnnIndexConfig&, config::StoragePrecision precision) {
  for (const auto& v : rows.vectors)
    if (v.size() != dimensions)
      return fail(TavroError::other(
          fmt::format("Vector dimension mismatch: expected {}, got {}", dimensions, v.size())));
  BuiltSegment out;
  out.precision = precision;
  out.row_count = rows.row_ids.size();
  out.row_ids = std::move(rows.row_ids);
  return out;
}

}  // namespace

std::size_t default_execution_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1;
}

SegmentBuilder::SegmentBuilder(std::uint64_t dimensions, config::AnnIndexConfig ann,
                               config::StoragePrecision precision, std::uint64_t segment_rows,
                               SegmentIndexBuild build, std::size_t slots)
    : dimensions_(dimensions),
      ann_(std::move(ann)),
      precision_(precision),
      segment_rows_(segment_rows == 0 ? 1 : segment_rows),
      build_(build ? std::move(build) : SegmentIndexBuild(rows_only)),
      slots_(std::make_shared<Slots>()) {
  slots_->free = slots == 0 ? default_execution_threads() : slots;
  pending_.row_ids.reserve(segment_rows_);
  pending_.vectors.reserve(segment_rows_);
}

SegmentBuilder::~SegmentBuilder() {
  // Builds already started end on their own threads; their results go.
  for (auto& b : builds_)
    if (b.result.valid()) b.result.wait();
}

Status SegmentBuilder::push(std::vector<std::string> row_ids,
                            std::vector<std::vector<float>> vectors) {
  if (row_ids.size() != vectors.size())
    return fail(TavroError::other(
        fmt::format("segment builder: {} row ids for {} vectors", row_ids.size(), vectors.size())));
  for (std::size_t i = 0; i < row_ids.size(); ++i) {
    pending_.row_ids.push_back(std::move(row_ids[i]));
    pending_.vectors.push_back(std::move(vectors[i]));
    if (pending_.row_ids.size() == segment_rows_) seal();
  }
  return {};
}

void SegmentBuilder::seal() {
  SegmentRows rows = std::move(pending_);
  pending_ = SegmentRows{};
  pending_.row_ids.reserve(segment_rows_);
  pending_.vectors.reserve(segment_rows_);
  slots_->acquire();
  auto took = std::make_shared<std::chrono::nanoseconds>(0);
  auto result = std::async(
      std::launch::async, [slots = slots_, build = build_, rows = std::move(rows),
                           dims = dimensions_, ann = ann_, precision = precision_, took]() mutable {
        const auto start = std::chrono::steady_clock::now();
        auto r = build(std::move(rows), dims, ann, precision);
        *took = std::chrono::steady_clock::now() - start;
        slots->release();
        return r;
      });
  builds_.push_back(Build{std::move(result), std::move(took)});
}

Result<SegmentBuilder::Finished> SegmentBuilder::finish() {
  if (!pending_.row_ids.empty()) seal();
  Finished out;
  for (auto& b : builds_) {
    auto r = b.result.get();
    if (!r) return fail(std::move(r.error()));
    out.segments.push_back(std::move(*r));
    out.build_time += *b.took;
  }
  builds_.clear();
  return out;
}

}  // namespace tavro::store

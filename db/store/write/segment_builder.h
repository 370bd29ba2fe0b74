#pragma once

// Cuts a stream of embedding rows into index segments of a fixed number of
// rows and builds each full segment on a thread of its own while the
// stream goes on. At most `slots` builds run at once: a cut that finds
// every slot busy waits, which bounds the rows held in memory to the
// pending segment plus the segments being built. finish() returns the
// built segments in cut order.
//
// The builder knows nothing of tables or objects. What a build makes of a
// segment's rows is given by its SegmentIndexBuild: the vector-index
// builder, which writes the segment's sidecar files; without one a segment
// is recorded with its rows and no sidecar files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/store/write/built_segment.h"

namespace tavro::store {

struct SegmentRows {
  std::vector<std::string> row_ids;
  std::vector<std::vector<float>> vectors;
};

using SegmentIndexBuild = std::function<Result<BuiltSegment>(
    SegmentRows rows, std::uint64_t dimensions, const config::AnnIndexConfig& ann,
    config::StoragePrecision precision)>;

// The processors available to this process (affinity honoured), at least 1.
std::size_t default_execution_threads();

class SegmentBuilder {
 public:
  struct Finished {
    std::vector<BuiltSegment> segments;
    std::chrono::nanoseconds build_time{0};
  };

  // segment_rows 0 is taken as 1; slots 0 means default_execution_threads().
  SegmentBuilder(std::uint64_t dimensions, config::AnnIndexConfig ann,
                 config::StoragePrecision precision, std::uint64_t segment_rows,
                 SegmentIndexBuild build = {}, std::size_t slots = 0);
  ~SegmentBuilder();
  SegmentBuilder(const SegmentBuilder&) = delete;
  SegmentBuilder& operator=(const SegmentBuilder&) = delete;

  [[nodiscard]] Status push(std::vector<std::string> row_ids,
                            std::vector<std::vector<float>> vectors);
  // Seals the last partial segment and waits for every build, in cut order;
  // the first failure is returned and later builds are left to end alone.
  [[nodiscard]] Result<Finished> finish();

 private:
  struct Slots;
  struct Build {
    std::future<Result<BuiltSegment>> result;
    std::shared_ptr<std::chrono::nanoseconds> took;
  };
  void seal();

  std::uint64_t dimensions_;
  config::AnnIndexConfig ann_;
  config::StoragePrecision precision_;
  std::uint64_t segment_rows_;
  SegmentIndexBuild build_;
  std::shared_ptr<Slots> slots_;
  SegmentRows pending_;
  std::vector<Build> builds_;
};

}  // namespace tavro::store

// libFuzzer entry for the job record readers: any bytes must give a record or
// a refusal, never a crash. A record that reads must write without a fault
// (the reader admits no non-finite float), and what it writes must read back
// as the same record and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"

namespace {

template <typename Record, typename Write>
void check_round_trip(std::string_view text, Write write) {
  auto record = Record::from_json(text);
  if (!record) return;
  auto written = write(*record);
  if (!written) __builtin_trap();
  auto again = Record::from_json(*written);
  if (!again || !(*again == *record)) __builtin_trap();
  auto rewritten = write(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tavro::job;
  check_round_trip<JobSpec>(text, [](const JobSpec& s) { return s.to_json(); });
  check_round_trip<JobResult>(
      text, [](const JobResult& r) { return std::optional<std::string>(r.to_json()); });
  return 0;
}

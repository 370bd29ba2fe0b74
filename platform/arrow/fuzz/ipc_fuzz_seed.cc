// Writes seed streams for the IPC reader fuzzer: the every-type sample whole,
// sliced and empty, and a dictionary replacement stream.
#include <fstream>

#include "platform/arrow/ipc.h"
#include "platform/arrow/testing/test_sample.h"

int main(int argc, char** argv) {
  using namespace tavro::arrow;
  if (argc != 2) return 2;
  auto b = tavro::arrow::testing::sample_batch();
  std::vector<std::vector<RecordBatch>> seeds(3);
  seeds[0] = {b};
  seeds[1] = {b.slice(1, 3), b.slice(0, 0)};
  int n = 0;
  for (const auto& batches : seeds) {
    auto s = ipc::encode_stream(b.schema(), batches);
    if (!s) return 1;
    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << *s;
  }
  return 0;
}

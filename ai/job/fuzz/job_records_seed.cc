// Writes seed texts for the job record fuzzer: the golden job spec of
// every kind and one result of each form.
#include <fstream>
#include <string>

#include "ai/job/job_result.h"
#include "ai/job/testing/golden_specs.h"

int main(int argc, char** argv) {
  using namespace tavro::job;
  if (argc != 2) return 2;
  std::vector<std::string> seeds;
  for (const auto& g : testing::golden_specs()) seeds.push_back(g.text);
  seeds.push_back(JobResult{TableResult{"t", CacheOutcome::reused_table("u")}}.to_json());
  seeds.push_back(
      JobResult{ModelResult{"m", "p", "{}", CacheOutcome::reused_model("m0")}}.to_json());
  int n = 0;
  for (const auto& s : seeds)
    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << s;
  return 0;
}

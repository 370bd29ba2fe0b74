// Test-only: a process that runs one inline lexical index build and is
// killed dead (SIGKILL) at a write-path failpoint, leaving its job running
// and its table building for the parent to find after a restart.
//
//   tavro_inline_job_child <sqlite-file|postgres-url> <artifact-dir> <data-dir> <source>
//   <failpoint>

#include <cstdio>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/session/local_session.h"
#include "db/store/write/failpoint.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  auto config = compute::testing::inline_job_config(argv[1], argv[2], argv[3]);
  compute::testing::InlineJobEnv env;
  if (auto st = compute::testing::open_inline_job_env(config, env); !st)
    return std::fprintf(stderr, "%s\n", st.error().display().c_str()), 3;
  store::arm_failpoint_kill(argv[5]);
  job::BuildLexicalIndex params;
  params.columns = {"title"};
  params.key_column = "id";
  auto built = ai::LocalSession(env.ai).build_lexical_index(ai::RequestContext::no_tenant(),
                                                            argv[4], params);
  if (!built) return std::fprintf(stderr, "%s\n", built.error().display().c_str()), 4;
  return 5;  // the failpoint was never reached
}

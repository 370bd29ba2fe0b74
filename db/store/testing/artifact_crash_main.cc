// Test-only: a model-artifact writer process for the crash suite. It opens
// the catalog and root, arms one failpoint, and stages a bundle (and writes
// its materialization manifest), or stages one whole and then reclaims it;
// reaching the point kills it with SIGKILL. The parent then reconciles what
// the dead writer left.
//
//   tavro_store_artifact_crash <sqlite-dir|postgres-url> <root-url> <failpoint> <stage|reclaim>

#include <cstdio>

#include "db/catalog/catalog.h"
#include "db/store/artifact/artifact_store.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/child_store.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/failpoint.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string where = argv[1], root = argv[2], point = argv[3], mode = argv[4];
  auto cat = store::testing::child_catalog(where, 2)();
  if (!cat) return std::fprintf(stderr, "%s\n", cat.error().display().c_str()), 3;
  catalog::TenantCatalog tc(*cat, db::TenantBinding::make());
  auto registry = store::testing::registry_for(root);
  const catalog::StagingOwner owner{"dead-job", 1};
  const std::vector<store::ArtifactFile> files = {
      {"adapter.safetensors", std::string(4096, 'w')}, {"config.json", "{}"}, {"z", "last"}};
  if (mode == "stage") store::arm_failpoint_kill(point);
  auto prefix = store::stage_artifact_bundle(root + "/models", tc, {"dead-job", "w", "1"}, owner,
                                             files, *registry);
  if (!prefix) return std::fprintf(stderr, "%s\n", prefix.error().display().c_str()), 4;
  auto m = store::write_artifact_materialization(
      *registry, *prefix,
      {store::ProducingDescriptor{store::ProducingDescriptor::Statement{"q"}},
       store::materialization_env_host(),
       {},
       "2024-01-02T03:04:05+00:00"});
  if (!m) return std::fprintf(stderr, "%s\n", m.error().display().c_str()), 4;
  if (mode != "reclaim") return 0;
  store::arm_failpoint_kill(point);
  auto claimed = catalog::ArtifactRepo(tc).reclaim_staged(prefix->text(), owner);
  if (!claimed) return 5;
  auto* r = std::get_if<catalog::ReclaimOutcome::Reclaiming>(&claimed->value);
  if (!r) return 5;
  auto deleted =
      store::reclaim_artifact_bundle(store::deletion_permit(r->location), *registry, tc, {});
  return deleted ? 0 : 6;
}

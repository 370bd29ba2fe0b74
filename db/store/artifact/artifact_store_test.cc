// Model artifact bundles on both catalog backends, a local root and the S3
// emulator: staging writes the row before the files and the manifest last;
// names that could escape the prefix or overwrite the bundle's metadata are
// refused before anything is recorded; the reclaim deletes under its permit
// with the manifest last and the row after; a fetch verifies every file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/store/artifact/artifact_fetch.h"
#include "db/store/artifact/artifact_store.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/testing/artifact_test_env.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactTestBase;

const catalog::StagingOwner kOwner{"job-1", 1};

std::vector<ArtifactFile> three_files() {
  return {{"b", "bee"}, {"a", "ay"}, {"ab", "ay-bee"}};
}

class ArtifactStoreTest : public ArtifactTestBase {
 protected:
  Result<storage::StorageUrl> stage(const std::vector<ArtifactFile>& files,
                                    std::vector<std::string> segments = {"job-1", "w1", "1"},
                                    std::optional<TenantId> tenant = std::nullopt) {
    return stage_artifact_bundle(models_root(), tc(tenant), segments, kOwner, files, *registry_);
  }
  // The reclaim transition as the job's reclaim takes it.
  storage::DeletionPermit mark_reclaiming(const storage::StorageUrl& prefix) {
    auto r = catalog::ArtifactRepo(tc()).reclaim_staged(prefix.text(), kOwner);
    EXPECT_TRUE(r) << r.error().display();
    auto* claimed = std::get_if<catalog::ReclaimOutcome::Reclaiming>(&r->value);
    EXPECT_NE(claimed, nullptr);
    return deletion_permit(claimed->location);
  }
  std::int64_t rows() const {
    return catalog::testing::scalar_int(*catalog_, "SELECT COUNT(*) FROM model_artifacts");
  }
};

TEST_P(ArtifactStoreTest, StagedBundleListsItsFilesInNameOrder) {
  auto prefix = stage(three_files());
  ASSERT_OK(prefix);
  EXPECT_EQ(prefix->text(), models_root() + "/_global/job-1/w1/1");
  EXPECT_EQ(state_of(*prefix), "staged");
  auto manifest = handle().get(under(*prefix, "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest,
            fmt::format(R"({{"files":[{{"name":"a","sha256":"{}"}},)"
                        R"({{"name":"ab","sha256":"{}"}},{{"name":"b","sha256":"{}"}}]}})",
                        sha256_hex("ay"), sha256_hex("ay-bee"), sha256_hex("bee")));
  for (const auto& f : three_files()) EXPECT_EQ(handle().get(under(*prefix, f.name)), f.content);

  // The materialization's leaves are the bundle's files, its artifact the
  // bundle key.
  ArtifactMaterializationInputs in{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}},
                                   materialization_env_host(),
                                   {InputAnchor{"t", "d1", AnchorKind::ResultDigest}},
                                   "2024-01-02T03:04:05+00:00"};
  ASSERT_OK(write_artifact_materialization(*registry_, *prefix, in));
  auto sidecar = handle().get(under(*prefix, "materialization.json"));
  ASSERT_TRUE(sidecar);
  auto m = MaterializationManifest::deserialize(*sidecar);
  ASSERT_TRUE(m);
  auto read_back = read_artifact_manifest(handle(), *prefix);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(m->artifact, artifact_bundle_key(*read_back));
  ASSERT_EQ(m->leaves.size(), 3u);
  EXPECT_EQ(m->leaves[1], (LeafDigest{LeafKey{LeafKey::File{"ab"}}, sha256_hex("ay-bee")}));
}

TEST_P(ArtifactStoreTest, PrefixesFollowRootTenantAndSanitizedSegments) {
  const TenantId tenant = *parse_tenant_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
  struct Case {
    std::string root_suffix;
    std::vector<std::string> segments;
    std::optional<TenantId> tenant;
    std::string want_suffix;
  };
  const Case cases[] = {
      {"//", {"j", "w", "1"}, std::nullopt, "/_global/j/w/1"},
      {"", {"a b/c:d\\e", "2"}, std::nullopt, "/_global/a_b_c_d_e/2"},
      {"/", {"j"}, tenant, "/" + tenant.to_string() + "/j"},
  };
  for (const auto& c : cases) {
    auto prefix = stage_artifact_bundle(models_root() + c.root_suffix, tc(c.tenant), c.segments,
                                        kOwner, {}, *registry_);
    ASSERT_OK(prefix);
    EXPECT_EQ(prefix->text(), models_root() + c.want_suffix);
    // An empty bundle is its manifest alone.
    EXPECT_EQ(handle().get(under(*prefix, "manifest.json")), R"({"files":[]})");
  }
}

TEST_P(ArtifactStoreTest, NamesThatLeaveThePrefixOrHitTheMetadataAreRefusedBeforeAnything) {
  const std::vector<std::vector<ArtifactFile>> refused = {
      {{"manifest.json", "{}"}},
      {{"a", "x"}, {"materialization.json", "{}"}},
      {{"..", "x"}},
      {{".", "x"}},
      {{"", "x"}},
      {{"sub/file", "x"}},
      {{"/etc/passwd", "x"}},
      {{"..\\up", "x"}},
      {{"a", "x"}, {"a", "y"}},
  };
  for (const auto& files : refused) {
    SCOPED_TRACE(files.back().name);
    auto prefix = stage(files);
    ASSERT_FALSE(prefix);
    const auto* s = storage::storage_error_of(prefix.error());
    ASSERT_NE(s, nullptr) << prefix.error().display();
    EXPECT_TRUE(s->is<storage::StorageError::Layout>()) << prefix.error().display();
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(keys().empty());
    // The writer on its own refuses them too.
    EXPECT_FALSE(write_artifact_bundle(
        *registry_, storage::StorageUrl::parse(models_root() + "/_global/x").value(), files));
    EXPECT_TRUE(keys().empty());
  }
}

TEST_P(ArtifactStoreTest, APutFailureLeavesWhatWasWrittenAndNoManifest) {
  if (!local()) GTEST_SKIP() << "the failing put is made with a directory on a local root";
  const std::string prefix_text = models_root() + "/_global/job-1/w1/1";
  // "ab" sorts second: a directory in its place makes its put fail.
  fs::create_directories(dir_ / "models/_global/job-1/w1/1/ab/blocker");
  auto prefix = stage(three_files());
  ASSERT_FALSE(prefix);
  auto url = storage::StorageUrl::parse(prefix_text).value();
  EXPECT_EQ(state_of(url), "staged");
  EXPECT_TRUE(present(under(url, "a")));
  EXPECT_FALSE(present(under(url, "b")));
  EXPECT_FALSE(present(under(url, "manifest.json")));
}

TEST_P(ArtifactStoreTest, ReclaimDeletesFilesThenManifestThenTheRow) {
  auto prefix = stage(three_files());
  ASSERT_OK(prefix);
  ASSERT_OK(
      write_artifact_materialization(*registry_, *prefix,
                                     {ProducingDescriptor{ProducingDescriptor::Statement{"q"}},
                                      materialization_env_host(),
                                      {},
                                      "2024-01-02T03:04:05+00:00"}));
  ASSERT_OK(handle().put(under(*prefix, "stray"), "s"));
  const auto permit = mark_reclaiming(*prefix);
  // "a" already gone: not reported as deleted. The manifest path given as an
  // extra path is deleted once, last.
  ASSERT_TRUE(handle().delete_object(under(*prefix, "a")));
  auto deleted = reclaim_artifact_bundle(
      permit, *registry_, tc(), {under(*prefix, "stray"), under(*prefix, "manifest.json")});
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted,
            (std::vector<std::string>{under(*prefix, "ab"), under(*prefix, "b"),
                                      under(*prefix, "materialization.json"),
                                      under(*prefix, "stray"), under(*prefix, "manifest.json")}));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(rows(), 0);
}

TEST_P(ArtifactStoreTest, ReclaimWithoutManifestStillDeletesTheRest) {
  auto prefix = stage({{"w", "1"}});
  ASSERT_OK(prefix);
  ASSERT_TRUE(handle().delete_object(under(*prefix, "manifest.json")));
  ASSERT_OK(handle().put(under(*prefix, "materialization.json"), "{}"));
  const auto permit = mark_reclaiming(*prefix);
  auto deleted = reclaim_artifact_bundle(permit, *registry_, tc(), {under(*prefix, "w")});
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, (std::vector<std::string>{under(*prefix, "materialization.json"),
                                                under(*prefix, "w")}));
  EXPECT_EQ(rows(), 0);
}

TEST_P(ArtifactStoreTest, ReclaimStopsAtAPathItsPermitDoesNotCover) {
  auto prefix = stage({{"a", "1"}, {"z", "2"}});
  ASSERT_OK(prefix);
  const auto permit = mark_reclaiming(*prefix);
  const std::string deep = under(*prefix, "a") + "x/deeper";  // sorts between a and z
  const std::string outside = root_path() + "/elsewhere";
  for (const std::string& bad : {deep, outside}) {
    SCOPED_TRACE(bad);
    auto r = reclaim_artifact_bundle(permit, *registry_, tc(), {bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("Storage error: cannot delete '{}': the presented licence does not "
                          "cover it",
                          bad));
    EXPECT_EQ(state_of(*prefix), "reclaiming");
    EXPECT_TRUE(present(under(*prefix, "z")));
    EXPECT_TRUE(present(under(*prefix, "manifest.json")));
  }
}

TEST_P(ArtifactStoreTest, FetchVerifiesEveryFileAndCachesRemoteBundles) {
  auto prefix = stage(three_files());
  ASSERT_OK(prefix);
  const fs::path cache =
      fs::temp_directory_path() / ("artifact-cache-" + storage::testing::unique_name());
  fs::create_directories(cache);
  ArtifactStore store{registry_, cache};
  auto fetched = fetch_model_artifact(store, *prefix);
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->names, (std::vector<std::string>{"a", "ab", "b"}));
  std::ifstream in(fetched->directory / "ab");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "ay-bee");
  if (local()) {
    EXPECT_EQ(fetched->directory, fs::path(std::string(prefix->after_scheme())));
  } else {
    EXPECT_EQ(fetched->directory.parent_path(), cache);
    // A complete copy is trusted: the store is not read again.
    ASSERT_TRUE(handle().delete_object(under(*prefix, "b")));
    auto again = fetch_model_artifact(store, *prefix);
    ASSERT_OK(again);
    EXPECT_EQ(again->directory, fetched->directory);
    ASSERT_OK(handle().put(under(*prefix, "b"), "bee"));
  }

  struct Damage {
    std::string what;
    std::function<void()> apply;
    std::string want;
  };
  const std::string p = prefix->text();
  const std::vector<Damage> damages = {
      {"changed file", [&] { ASSERT_OK(handle().put(under(*prefix, "ab"), "tampered")); },
       fmt::format("artifact file 'ab' sha256 {} does not match manifest {}",
                   sha256_hex("tampered"), sha256_hex("ay-bee"))},
      {"missing file", [&] { ASSERT_TRUE(handle().delete_object(under(*prefix, "ab"))); },
       "artifact file 'ab' missing under this prefix (manifest lists it)"},
      {"uppercase digest",
       [&] {
         Manifest m{{{"a", sha256_hex("ay")}}};
         for (char& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c));
         ASSERT_OK(handle().put(under(*prefix, "manifest.json"), m.to_json()));
       },
       "does not match manifest"},
      {"escaping entry",
       [&] {
         ASSERT_OK(handle().put(under(*prefix, "manifest.json"),
                                R"({"files":[{"name":"../x","sha256":"00"}]})"));
       },
       "'../x', which is not a single file name"},
      {"unreadable manifest",
       [&] {
         ASSERT_OK(handle().put(under(*prefix, "manifest.json"), R"({"files":[{"name":"a"}]})"));
       },
       "malformed artifact manifest: missing field `sha256`"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    // A fresh cache each time: a cached copy would hide the damage.
    const fs::path fresh = cache / storage::testing::unique_name();
    fs::create_directories(fresh);
    d.apply();
    auto r = fetch_model_artifact(ArtifactStore{registry_, fresh}, *prefix);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(fmt::format("layout error at '{}'", p)), std::string::npos)
        << r.error().display();
    EXPECT_NE(r.error().display().find(d.want), std::string::npos) << r.error().display();
    // Nothing is left in the cache: no key directory, no temporary one.
    EXPECT_TRUE(fs::is_empty(fresh));
    // Restore the bundle for the next damage.
    for (const auto& f : three_files()) ASSERT_OK(handle().put(under(*prefix, f.name), f.content));
    ASSERT_OK(write_artifact_bundle(*registry_, *prefix, three_files()));
  }
  // Resolving a fine-tuned model: both kinds of damage are the model's error.
  auto absent = fetch_fine_tuned_adapter(store, storage::StorageUrl::parse(p + "x").value(), "ft");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), TavroError::Kind::Model);
  EXPECT_NE(absent.error().display().find(fmt::format(
                "no adapter bundle is published at '{}x' for fine-tuned model 'ft'", p)),
            std::string::npos)
      << absent.error().display();
  ASSERT_OK(handle().put(under(*prefix, "b"), "changed"));
  const fs::path other_cache = cache / storage::testing::unique_name();
  fs::create_directories(other_cache);
  auto damaged = fetch_fine_tuned_adapter(ArtifactStore{registry_, other_cache}, *prefix, "ft");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().display().find(fmt::format(
                "adapter bundle at '{}' failed integrity check for fine-tuned model 'ft': "
                "artifact file 'b' sha256",
                p)),
            std::string::npos)
      << damaged.error().display();
  fs::remove_all(cache);
}

TEST_P(ArtifactStoreTest, ConcurrentFetchesOfOneBundleAllGetTheOneCopy) {
  if (local()) GTEST_SKIP() << "a local bundle is verified in place, never copied";
  std::vector<ArtifactFile> files;
  for (int i = 0; i < 16; ++i)
    files.push_back({fmt::format("f{:02}", i), std::string(2048, 'a' + i)});
  auto prefix = stage(files);
  ASSERT_OK(prefix);
  const fs::path cache =
      fs::temp_directory_path() / ("artifact-cache-" + storage::testing::unique_name());
  fs::create_directories(cache);
  constexpr int kFetchers = 8;
  std::vector<Result<FetchedArtifact>> got(kFetchers, fail(TavroError::other("not run")));
  {
    std::vector<std::jthread> fetchers;
    for (int i = 0; i < kFetchers; ++i)
      fetchers.emplace_back([&, i] {
        got[i] = fetch_model_artifact(ArtifactStore{registry_, cache}, *prefix);
      });
  }
  for (const auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(g->directory, got[0]->directory);
  }
  // One complete copy, and no temporary directory left behind.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(cache)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{got[0]->directory.filename()});
  EXPECT_EQ(std::distance(fs::directory_iterator(got[0]->directory), fs::directory_iterator()), 16);
  fs::remove_all(cache);
}

TEST(ArtifactDirectoryTest, TakesRegularFilesOnly) {
  const fs::path dir =
      fs::temp_directory_path() / ("artifact-dir-" + storage::testing::unique_name());
  fs::create_directories(dir / "nested");
  std::ofstream(dir / "weights.bin") << "w";
  std::ofstream(dir / "nested" / "inner") << "i";
  fs::create_symlink(dir / "weights.bin", dir / "link");
  std::ofstream(dir / std::string("bad\xff")) << "b";
  auto files = read_artifact_directory(dir);
  ASSERT_OK(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xEF\xBF\xBD", "weights.bin"}));
  auto missing = read_artifact_directory(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TavroError::Kind::Io);
  fs::remove_all(dir);
}

TEST(ArtifactManifestTest, KeyDependsOnOrderAndReaderIsStrict) {
  Manifest ab{{{"a", "1"}, {"b", "2"}}};
  Manifest ba{{{"b", "2"}, {"a", "1"}}};
  EXPECT_NE(artifact_bundle_key(ab), artifact_bundle_key(ba));
  EXPECT_EQ(artifact_bundle_key(Manifest{}), sha256_hex(""));
  EXPECT_EQ(Manifest::parse(ab.to_json()), ab);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"files":[],"files":[]})", "duplicate field `files`"},
      {R"({})", "missing field `files`"},
      {R"({"files":[{"name":"a","sha256":"1","name":"b"}]})", "duplicate field `name`"},
      {R"({"files":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = Manifest::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.text << ": " << r.error();
  }
  EXPECT_TRUE(Manifest::parse(R"( {"files":[{"sha256":"1","name":"a","extra":3}],"more":1} )"));
}

INSTANTIATE_TEST_SUITE_P(Roots, ArtifactStoreTest, testing::all_artifact_params(),
                         testing::artifact_param_name);

}  // namespace
}  // namespace tavro::store

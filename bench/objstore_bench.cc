// Upload and ranged-read throughput of the object-store client against
// local disk and the emulators. Emulator runs need their fixture's env file:
//   bash tests/fixtures/s3rver.sh start /tmp/s3; bash tests/fixtures/azurite.sh start /tmp/az
//   TAVRO_BENCH_S3_ENV=/tmp/s3/env TAVRO_BENCH_AZURE_ENV=/tmp/az/env tavro_objstore_bench
// Without them only local disk runs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>

#include "bench/fixture_env.h"
#include "platform/objstore/object_store.h"

namespace {

using namespace tavro::objstore;
namespace fs = std::filesystem;

using tavro::bench::read_fixture_env;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

struct Target {
  std::string name;
  std::shared_ptr<ObjectStore> store;
  std::string root;  // object-path prefix the bench writes under
};

std::vector<Target> targets() {
  std::vector<Target> out;
  static fs::path dir = fs::temp_directory_path() / fmt::format("objstore-bench-{}", ::getpid());
  fs::create_directories(dir);
  out.push_back(
      {"local", *make_local_store(LocalOptions{{dir.string()}}), dir.relative_path().string()});
  if (auto env = read_fixture_env("TAVRO_BENCH_S3_ENV"); !env.empty()) {
    S3Options o;
    o.bucket = env["TAVRO_TEST_S3_BENCH_BUCKET"];
    o.endpoint = env["TAVRO_TEST_S3_ENDPOINT"];
    o.region = env["TAVRO_TEST_S3_REGION"];
    o.allow_http = true;
    o.access_key_id = Secret(env["TAVRO_TEST_S3_ACCESS_KEY_ID"]);
    o.secret_access_key = Secret(env["TAVRO_TEST_S3_SECRET_ACCESS_KEY"]);
    out.push_back({"s3rver", *make_s3_store(o), "bench"});
  }
  if (auto env = read_fixture_env("TAVRO_BENCH_AZURE_ENV"); !env.empty()) {
    AzureOptions o;
    o.account = env["TAVRO_TEST_AZURE_ACCOUNT"];
    o.container = env["TAVRO_TEST_AZURE_BENCH_CONTAINER"];
    o.endpoint = env["TAVRO_TEST_AZURE_ENDPOINT"];
    o.allow_http = true;
    o.access_key = Secret(env["TAVRO_TEST_AZURE_KEY"]);
    out.push_back({"azurite", *make_azure_store(o), "bench"});
  }
  return out;
}

void put_whole(benchmark::State& state, const Target& t, std::size_t size) {
  std::string data = payload(size);
  std::string path = fmt::format("{}/put-{}", t.root, size);
  for (auto _ : state) {
    auto ok = t.store->put(path, data);
    if (!ok) state.SkipWithError(ok.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void put_in_parts(benchmark::State& state, const Target& t, std::size_t size) {
  std::string data = payload(size);
  std::string path = fmt::format("{}/multipart-{}", t.root, size);
  for (auto _ : state) {
    auto up = t.store->put_multipart(path);
    if (!up) {
      state.SkipWithError(up.error().display().c_str());
      break;
    }
    for (std::size_t off = 0; off < size; off += 1 << 20) {
      if (!(*up)->write(std::string_view(data).substr(off, 1 << 20)))
        state.SkipWithError("write failed");
    }
    if (auto done = (*up)->complete(); !done) state.SkipWithError(done.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void ranged_reads(benchmark::State& state, const Target& t, std::size_t range) {
  constexpr std::size_t kObject = 64 << 20;
  std::string path = fmt::format("{}/ranged-source", t.root);
  if (!t.store->head(path)) {
    if (auto ok = t.store->put(path, payload(kObject)); !ok) {
      state.SkipWithError(ok.error().display().c_str());
      return;
    }
  }
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> offset(0, kObject - range);
  for (auto _ : state) {
    auto start = offset(rng);
    auto got = t.store->get_range(path, start, start + range);
    if (!got || got->bytes.size() != range) state.SkipWithError("ranged read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * range));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static auto all = targets();
  for (const auto& t : all) {
    for (std::size_t size : {64u << 10, 1u << 20, 8u << 20}) {
      benchmark::RegisterBenchmark(fmt::format("put/{}/{}KiB", t.name, size >> 10).c_str(),
                                   put_whole, t, size)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(fmt::format("put_multipart/{}/64MiB", t.name).c_str(),
                                 put_in_parts, t, std::size_t{64 << 20})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (std::size_t range : {64u << 10, 1u << 20, 8u << 20}) {
      benchmark::RegisterBenchmark(fmt::format("get_range/{}/{}KiB", t.name, range >> 10).c_str(),
                                   ranged_reads, t, range)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& t : all) {
    if (t.name == "local") fs::remove_all(fs::path("/") / t.root);
  }
  return 0;
}

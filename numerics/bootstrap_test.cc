#include "numerics/bootstrap.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "numerics/calibration_report.h"
#include "numerics/chacha.h"
#include "numerics/testing/python_reference.h"

namespace tavro::numerics {
namespace {

using testing::hex_list;
using testing::parse_hex_list;
using testing::run_python;

std::vector<std::uint8_t> openssl_chacha20(const std::array<std::uint8_t, 32>& key,
                                           std::uint32_t counter, std::size_t bytes) {
  // OpenSSL's 16-byte IV: the 32-bit block counter, then a 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), &counter, 4);
  std::vector<std::uint8_t> zeros(bytes, 0), out(bytes, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  int len = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(bytes)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(ChaCha, TwentyRoundsEqualOpenSsl) {
  for (const auto& key : {std::array<std::uint8_t, 32>{}, kBootstrapSeed}) {
    for (std::uint32_t counter : {0u, 1u, 7u, 0xfffffff0u}) {
      const auto want = openssl_chacha20(key, counter, 64 * 3);
      for (std::uint32_t b = 0; b < 3; ++b) {
        const auto words = chacha_block(key, counter + b, 0, 20);
        std::uint8_t got[64];
        std::memcpy(got, words.data(), 64);  // little-endian words
        EXPECT_EQ(0, std::memcmp(got, want.data() + 64 * b, 64)) << counter << " block " << b;
      }
    }
  }
  // The generator reads the same keystream word after word, at every
  // vector width and across refills, one value or many at a time.
  const auto stream = openssl_chacha20(kBootstrapSeed, 0, 64 * 40);
  for (int lanes : {16, 8, 1}) {
    ChaChaRng one(kBootstrapSeed, 20, 0, lanes), many(kBootstrapSeed, 20, 0, lanes);
    std::vector<std::uint64_t> batch(stream.size() / 8);
    many.next_u32();  // an odd start: the batch then straddles word pairs
    many.fill_u64(batch.data(), 5);
    many.fill_u64(batch.data() + 5, batch.size() - 6);
    for (std::size_t i = 0; i < stream.size() / 8; ++i) {
      std::uint64_t want;
      std::memcpy(&want, stream.data() + 8 * i, 8);
      ASSERT_EQ(one.next_u64(), want) << lanes << " lanes, value " << i;
      if (i + 1 < batch.size()) {
        std::uint64_t shifted;
        std::memcpy(&shifted, stream.data() + 8 * i + 4, 8);
        ASSERT_EQ(batch[i], shifted) << lanes << " lanes, batch value " << i;
      }
    }
  }
}

// A pure-Python port of the resampling (ChaCha12, the index draw, the
// sorted statistics); it answers low and high per sample line.
constexpr const char* kResamplePort = R"(
import sys
M = 0xffffffff
def rotl(v, c): return ((v << c) & M) | (v >> (32 - c))
def qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 7)
def block(key, counter, rounds):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + key + [counter & M, counter >> 32, 0, 0]
    x = list(s)
    for _ in range(rounds // 2):
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15)
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14)
    return [(x[i] + s[i]) & M for i in range(16)]
class Rng:
    def __init__(self, seed):
        self.key = [int.from_bytes(seed[4*i:4*i+4], 'little') for i in range(8)]
        self.counter = 0; self.buf = []; self.i = 0
    def u32(self):
        if self.i == len(self.buf):
            self.buf = block(self.key, self.counter, 12); self.counter += 1; self.i = 0
        w = self.buf[self.i]; self.i += 1; return w
    def u64(self):
        lo = self.u32(); hi = self.u32(); return lo | (hi << 32)
    def below(self, n):
        lz = 64 - n.bit_length()
        zone = ((n << lz) & 0xffffffffffffffff) - 1
        while True:
            p = self.u64() * n
            if (p & 0xffffffffffffffff) <= zone: return p >> 64
import hashlib
seed = hashlib.sha256(b'tavro-server bootstrap resampling seed').digest()
out = []
for line in open(sys.argv[1]):
    xs = sorted(float.fromhex(w) for w in line.split())
    n = len(xs); rng = Rng(seed); stats = []
    for _ in range(10000):
        r = [xs[rng.below(n)] for _ in range(n)]
        s = -0.0
        for v in r: s += v
        stats.append(s / n)
    stats.sort()
    out += [stats[250].hex(), stats[9749].hex()]
print(' '.join(out))
)";

TEST(Bootstrap, IntervalsEqualThePythonPortBitForBit) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal(0.3, 1);
  std::vector<std::vector<double>> samples = {{2.5, -1, 0.125}, {1, 1, 2}};
  for (int n : {5, 13}) {
    std::vector<double> s(n);
    for (auto& v : s) v = normal(gen);
    samples.push_back(s);
  }
  std::string input;
  for (const auto& s : samples) input += hex_list(s) + "\n";
  const auto ref = parse_hex_list(run_python(kResamplePort, input));
  ASSERT_EQ(ref.size(), 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto got = bootstrap_mean_interval(samples[i]);
    const auto* ends = std::get_if<MeanInterval>(&got);
    ASSERT_NE(ends, nullptr);
    EXPECT_EQ(ends->low, ref[2 * i]) << i;
    EXPECT_EQ(ends->high, ref[2 * i + 1]) << i;
  }
}

TEST(Bootstrap, PairsByQueryIdAndRefusesToAbsent) {
  auto q = [](std::string id, double recall) {
    return QueryMetrics{std::move(id), RetrievalMetrics{recall, 0, 0, 0}};
  };
  auto recall = [](const RetrievalMetrics& m) { return m.recall; };
  const std::vector<QueryMetrics> first = {q("a", 0.5), q("b", 0.25), q("c", 1)};
  EXPECT_FALSE(bootstrap(first, std::vector<QueryMetrics>{q("x", 1)}, recall));
  EXPECT_FALSE(bootstrap({}, first, recall));
  EXPECT_FALSE(bootstrap(
      first, std::vector<QueryMetrics>{q("a", std::numeric_limits<double>::infinity())}, recall));
  // All equal: the rank test's all-tied p of 1 and a zero interval.
  auto same = bootstrap(first, first, recall);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->p_value, 1);
  EXPECT_EQ(same->ci_low, 0);
  EXPECT_EQ(same->ci_high, 0);
  // The later of two results of one id in the second run is its partner.
  auto later = bootstrap(std::vector<QueryMetrics>{q("a", 0)},
                         std::vector<QueryMetrics>{q("a", 5), q("a", 1)}, recall);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ci_low, 1);
  EXPECT_EQ(later->ci_high, 1);
  auto four = compare_metric_intervals(first, first);
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)[3].p_value, 1);
}

TEST(Bootstrap, AStoppedResamplingEndsPromptly) {
  // 10 000 resamples of 200 000 values: 2e9 draws, minutes of work.
  std::vector<double> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i % 97);
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = bootstrap_mean_interval(big, source.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::holds_alternative<ResampleStopped>(got));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavro::numerics

#include "db/trigger/topic_key.h"

#include <cstring>
#include <random>
#include <string_view>

namespace tavro::trigger {
namespace {

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

}  // namespace

std::size_t keyed_hash(const TopicId& id) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t k = process_key();
  // splitmix64 over the two halves, each mixed with the key.
  auto mix = [](std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  return static_cast<std::size_t>(mix(a ^ k) ^ mix(b + k));
}

std::array<std::uint8_t, 16> random_uuid_v4() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<std::uint8_t, 16> out{};
  std::uint64_t hi = gen();
  std::uint64_t lo = gen();
  std::memcpy(out.data(), &hi, 8);
  std::memcpy(out.data() + 8, &lo, 8);
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

}  // namespace tavro::trigger

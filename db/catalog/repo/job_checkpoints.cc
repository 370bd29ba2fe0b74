#include "db/catalog/repo/job_checkpoints.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "db/storage/storage_error.h"

namespace tavro::catalog {
namespace {

// Decimal digits with an optional leading "+", no overflow past max.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint64_t>> checkpoint_position(
    std::string_view prefix) {
  auto sep = prefix.find("://");
  std::string_view path =
      sep == std::string_view::npos ? std::string_view{} : prefix.substr(sep + 3);
  while (path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view epoch_seg = path.substr(last + 1);
  if (!epoch_seg.starts_with("epoch_")) return std::nullopt;
  auto epoch = read_unsigned(epoch_seg.substr(6), std::numeric_limits<std::uint64_t>::max());
  if (!epoch) return std::nullopt;
  std::string_view rest = path.substr(0, last);
  auto before = rest.rfind('/');
  std::string_view attempt_seg = before == std::string_view::npos ? rest : rest.substr(before + 1);
  auto attempt = read_unsigned(attempt_seg, std::numeric_limits<std::uint32_t>::max());
  if (!attempt) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*attempt), *epoch};
}

Result<std::vector<JobCheckpoint>> list_job_checkpoints(const ArtifactRepo& repo,
                                                        std::string_view job_id) {
  auto staged = repo.list_staged(StagingOwner{std::string(job_id), std::nullopt});
  if (!staged) return fail(std::move(staged.error()));
  std::vector<JobCheckpoint> out;
  for (auto& a : *staged) {
    const std::string& prefix = a.prefix;
    auto pos = checkpoint_position(prefix);
    if (!pos)
      return fail(storage::to_tavro_error(storage::StorageError::Layout{
          prefix, "a checkpoint prefix ends in `{attempt}/epoch_{N}`"}));
    out.push_back({pos->first, pos->second, std::move(a)});
  }
  std::stable_sort(out.begin(), out.end(), [](const JobCheckpoint& x, const JobCheckpoint& y) {
    return std::pair{x.attempt, x.epoch} > std::pair{y.attempt, y.epoch};
  });
  return out;
}

}  // namespace tavro::catalog

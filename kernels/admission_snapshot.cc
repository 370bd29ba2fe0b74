#include "kernels/admission_snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

namespace tavro::kernels {
namespace {

template <typename Map, typename Differs, typename Subtract>
Map diff_maps(const Map& after, const Map& before, Differs differs, Subtract subtract) {
  Map out;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    typename Map::mapped_type base{};
    if (it != before.end()) base = it->second;
    if (differs(value, base)) out.emplace(key, subtract(value, base));
  }
  return out;
}

}  // namespace

AdmissionSnapshot delta_since(const AdmissionSnapshot& after, const AdmissionSnapshot& before) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  AdmissionSnapshot out;
  // Unsigned subtraction wraps, as a counter that wrapped between the two
  // snapshots needs.
  out.ops = diff_maps(
      after.ops, before.ops, [](const Pair& a, const Pair& b) { return a != b; },
      [](const Pair& a, const Pair& b) {
        return Pair{a.first - b.first, a.second - b.second};
      });
  out.cascades = diff_maps(
      after.cascades, before.cascades, [](const Triple& a, const Triple& b) { return a != b; },
      [](const Triple& a, const Triple& b) {
        return Triple{std::get<0>(a) - std::get<0>(b), std::get<1>(a) - std::get<1>(b),
                      std::get<2>(a) - std::get<2>(b)};
      });
  return out;
}

void accumulate(AdmissionSnapshot& tally, const AdmissionSnapshot& delta) {
  for (const auto& [key, v] : delta.ops) {
    auto [it, created] = tally.ops.emplace(key, v);
    if (!created) {
      it->second.first += v.first;
      it->second.second += v.second;
    }
  }
  for (const auto& [key, v] : delta.cascades) {
    auto [it, created] = tally.cascades.emplace(key, v);
    if (!created) {
      std::get<0>(it->second) += std::get<0>(v);
      std::get<1>(it->second) += std::get<1>(v);
      std::get<2>(it->second) += std::get<2>(v);
    }
  }
}

std::string render_kernel_admission_profile(DtypeClass dtype_class, bool strict,
                                            const std::vector<std::string>& disabled) {
  if (dtype_class == DtypeClass::Any) {
    std::fprintf(stderr, "%s\n",
                 "render_kernel_admission_profile: DtypeClass::Any is a table-entry class (a "
                 "dtype-neutral row's registry key), never a job's own backbone dtype — resolve "
                 "the job's real FineTuneConfig::backbone_dtype before rendering a profile");
    std::fflush(stderr);
    std::abort();
  }
  std::set<std::string_view> set(disabled.begin(), disabled.end());
  bool all = set.contains("all");
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out += '\n';
    out += name;
    out += '=';
    out += value;
  };
  for (const auto& entry : kAdmissionRegistry) {
    const AdmissionRow* match = nullptr;
    for (const auto& row : entry.rows) {
      if (row.dtype_class == DtypeClass::Any || row.dtype_class == dtype_class) {
        match = &row;
        break;
      }
    }
    if (match == nullptr) {
      line(entry.name, "n/a");
    } else if (all || set.contains(match->key)) {
      line(entry.name, "disabled");
    } else {
      line(entry.name, "enabled");
    }
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  line("cuda", flag(kBuildBackendSupport.cuda));
  line("flash-attn", flag(kBuildBackendSupport.flash_attn));
  line("metal", flag(kBuildBackendSupport.metal));
  line("admission_mode", strict ? "Strict" : "Fallback");
  line("dtype_class", to_string(dtype_class));
  return out;
}

}  // namespace tavro::kernels

#include "numerics/entity_spans.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace tavro::numerics {

namespace {

// The IEEE total order of floats as an integer key.
std::uint32_t float_order_key(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits >> 31) != 0 ? ~bits : bits | (std::uint32_t{1} << 31);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Entity finish_span(OpenSpan span, std::string_view text) {
  Entity e;
  e.label = std::move(span.label);
  e.start = span.start;
  e.end = span.end;
  e.confidence = span.confidence_sum / static_cast<float>(span.token_count);
  auto boundary = [&](std::uint64_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
  };
  // Never past the text, and never half a character.
  if (span.start <= span.end && span.end <= text.size() && boundary(span.start) &&
      boundary(span.end))
    e.text = std::string(text.substr(span.start, span.end - span.start));
  return e;
}

NumericsResult<std::vector<Entity>> decode_bio_spans(
    const std::vector<std::vector<float>>& logits,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& offsets,
    const std::vector<std::int32_t>& mask, const std::map<std::uint32_t, std::string>& id2label,
    std::string_view text) {
  std::vector<Entity> out;
  std::optional<OpenSpan> open;
  auto close = [&] {
    if (open) out.push_back(finish_span(std::move(*open), text));
    open.reset();
  };
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (i >= mask.size() || mask[i] == 0 || i >= offsets.size()) continue;
    const auto [tok_start, tok_end] = offsets[i];
    if (tok_start == 0 && tok_end == 0) continue;
    const auto& row = logits[i];
    for (float v : row)
      if (!std::isfinite(v))
        return refuse(fmt::format("decode_bio_spans: token {} has a non-finite logit", i));
    std::uint32_t best = 0;
    float confidence = 0;
    if (!row.empty()) {
      float m = row[0];
      for (float v : row) m = std::max(m, v);
      std::vector<float> e(row.size());
      float s = -0.0f;
      for (std::size_t k = 0; k < row.size(); ++k) {
        e[k] = std::exp(row[k] - m);
        s += e[k];
      }
      std::uint32_t best_key = 0;
      for (std::size_t k = 0; k < row.size(); ++k) {
        const float p = e[k] / s;
        const auto key = float_order_key(p);
        // >= : on ties the later index wins.
        if (k == 0 || key >= best_key) {
          best_key = key;
          best = static_cast<std::uint32_t>(k);
          confidence = p;
        }
      }
    }
    const auto named = id2label.find(best);
    const std::string label =
        named != id2label.end() ? named->second : fmt::format("LABEL_{}", best);
    if (starts_with(label, "B-")) {
      close();
      open = OpenSpan{label.substr(2), tok_start, tok_end, 1, confidence};
    } else if (starts_with(label, "I-")) {
      if (!open) continue;
      if (std::string_view(label).substr(2) == open->label) {
        open->end = tok_end;
        open->token_count += 1;
        open->confidence_sum += confidence;
      } else {
        close();
      }
    } else {
      close();
    }
  }
  close();
  return out;
}

namespace {

using EntityKey = std::tuple<std::string, std::uint64_t, std::uint64_t>;

std::set<EntityKey> entity_key_set(const std::vector<Entity>& entities) {
  std::set<EntityKey> keys;
  for (const auto& e : entities) keys.emplace(e.label, e.start, e.end);
  return keys;
}

double ratio(std::uint64_t num, std::uint64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

double f1_of(double p, double r) {
  return p + r == 0 ? 0.0 : 2 * p * r / (p + r);
}

}  // namespace

EntityMetrics entity_metrics(const std::vector<std::vector<Entity>>& predicted,
                             const std::vector<std::vector<Entity>>& gold) {
  struct Counts {
    std::uint64_t tp = 0, fp = 0, fn = 0;
  };
  std::map<std::string, Counts> counts;
  Counts total;
  const std::size_t docs = std::min(predicted.size(), gold.size());
  for (std::size_t d = 0; d < docs; ++d) {
    const auto p = entity_key_set(predicted[d]);
    const auto g = entity_key_set(gold[d]);
    for (const auto& key : p) {
      auto& c = counts[std::get<0>(key)];
      if (g.contains(key)) {
        ++c.tp;
        ++total.tp;
      } else {
        ++c.fp;
        ++total.fp;
      }
    }
    for (const auto& key : g) {
      if (p.contains(key)) continue;
      ++counts[std::get<0>(key)].fn;
      ++total.fn;
    }
  }
  EntityMetrics out;
  for (const auto& [label, c] : counts) {
    TypeMetrics t;
    t.precision = ratio(c.tp, c.tp + c.fp);
    t.recall = ratio(c.tp, c.tp + c.fn);
    t.f1 = f1_of(t.precision, t.recall);
    t.support = c.tp + c.fn;
    out.per_type.emplace(label, t);
  }
  out.precision = ratio(total.tp, total.tp + total.fp);
  out.recall = ratio(total.tp, total.tp + total.fn);
  out.f1 = f1_of(out.precision, out.recall);
  return out;
}

}  // namespace tavro::numerics

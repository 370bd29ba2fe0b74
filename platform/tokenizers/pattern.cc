#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/tokenizers/pattern.h"

#include <fmt/format.h>
#include <pcre2.h>

namespace tavro::tokenizers {

namespace {

// Generous for any tokenizer's split pattern on a long text; a pattern that
// backtracks exponentially reaches them within milliseconds.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackMax = 1 << 20;

std::string pcre2_text(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0)
    return fmt::format("PCRE2 error {}", code);
  return reinterpret_cast<const char*>(buf);
}

// Per thread: a JIT stack is not shared between concurrent matches.
struct MatchScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchScratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

}  // namespace

TavroError model_error(std::string message) {
  return TavroError(TavroError::Model{std::string(), std::move(message)});
}

Result<std::shared_ptr<const Regex>> Regex::compile(std::string pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (compiled == nullptr) {
    return std::unexpected(model_error(
        fmt::format("invalid pattern '{}' at offset {}: {}", pattern, offset, pcre2_text(code))));
  }
  // Without JIT (an unsupported platform) the interpreter applies the same limits.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  std::shared_ptr<Regex> re(new Regex());
  re->pattern_ = std::move(pattern);
  re->code_ = compiled;
  return re;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(
    std::string_view text) const {
  auto& s = scratch();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = 0;
  auto* code = static_cast<pcre2_code*>(code_);
  while (at <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                               PCRE2_NO_UTF_CHECK, s.data, s.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      return std::unexpected(
          model_error(fmt::format("pattern '{}' failed: {}", pattern_, pcre2_text(rc))));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    const std::size_t start = ov[0], end = ov[1];
    out.emplace_back(start, end);
    if (end > start) {
      at = end;
    } else {
      // An empty match: go on from the next character.
      if (end >= text.size()) break;
      std::size_t len = 1;
      decode_at(text, end, len);
      at = end + len;
    }
  }
  return out;
}

std::string escape_regex(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\^$.|?*+()[]{}-#&~ ").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Pattern Pattern::regex(std::shared_ptr<const Regex> re) {
  Pattern p;
  p.re_ = std::move(re);
  return p;
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::chars(std::function<bool(char32_t)> pred) {
  Pattern p;
  p.pred_ = std::move(pred);
  return p;
}

Result<std::vector<Match>> Pattern::find_matches(std::string_view text, bool invert) const {
  std::vector<Match> out;
  if (text.empty()) {
    out.push_back({0, 0, invert});
    return out;
  }
  std::size_t prev = 0;
  auto add = [&](std::size_t start, std::size_t end) {
    if (prev != start) out.push_back({prev, start, invert});
    out.push_back({start, end, !invert});
    prev = end;
  };
  if (pred_) {
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
      if (pred_(decode_at(text, i, len))) add(i, i + len);
    }
  } else if (re_) {
    auto found = re_->find_all(text);
    if (!found) return std::unexpected(std::move(found.error()));
    for (const auto& [start, end] : *found) add(start, end);
  } else if (!literal_.empty()) {
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size())) {
      add(at, at + literal_.size());
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), invert});
  return out;
}

}  // namespace tavro::tokenizers

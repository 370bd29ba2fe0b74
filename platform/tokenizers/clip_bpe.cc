#include "platform/tokenizers/clip_bpe.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/tokenizers/bpe.h"
#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/core.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

constexpr std::size_t kMerges = 48894;
constexpr std::size_t kVocabSize = 49408;
constexpr std::string_view kStart = "<|startoftext|>";
constexpr std::string_view kEnd = "<|endoftext|>";
constexpr std::string_view kPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

// The tokens of a merge line, split at white space.
std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t len = 0;
    while (i < line.size() && is_whitespace(decode_at(line, i, len))) i += len;
    const std::size_t start = i;
    while (i < line.size() && !is_whitespace(decode_at(line, i, len))) i += len;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<std::string> gunzip_capped(std::string_view compressed, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(model_error("zlib init failed"));
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buf[64 * 1024];
  std::string failure;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - z.avail_out;
    if (out.size() + produced > cap) {
      failure = fmt::format("inflated text exceeds the bound of {} bytes", cap);
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // Concatenated members follow one another.
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        failure = "zlib reset failed";
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      failure = "truncated gzip stream";
      break;
    }
    if (rc != Z_OK) {
      failure = z.msg != nullptr ? z.msg : fmt::format("zlib error {}", rc);
      break;
    }
  }
  inflateEnd(&z);
  if (!failure.empty()) return std::unexpected(model_error(std::move(failure)));
  return out;
}

Result<Tokenizer> load_clip_bpe_vocab(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(model_error(fmt::format("Failed to open OpenCLIP BPE vocab at {}: {}",
                                                   path.string(), std::strerror(errno))));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return std::unexpected(
        model_error(fmt::format("Failed to read OpenCLIP BPE vocab: {}", ec.message())));
  // Compressed text larger than the inflated bound cannot be a vocabulary.
  if (size > kMaxClipVocabBytes) {
    return std::unexpected(model_error(fmt::format(
        "Failed to read OpenCLIP BPE vocab: the file is {} bytes, above the bound of {} bytes",
        size, kMaxClipVocabBytes)));
  }
  std::string compressed(size, '\0');
  if (!in.read(compressed.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected(
        model_error(fmt::format("Failed to read OpenCLIP BPE vocab: {}", std::strerror(errno))));
  }
  auto text = gunzip_capped(compressed, kMaxClipVocabBytes);
  if (!text) {
    const auto& m = std::get<TavroError::Model>(text.error().payload());
    return std::unexpected(
        model_error(fmt::format("Failed to gunzip OpenCLIP BPE vocab: {}", m.message)));
  }
  if (!valid_utf8(*text)) {
    return std::unexpected(
        model_error("Failed to gunzip OpenCLIP BPE vocab: the text is not valid UTF-8"));
  }
  return build_clip_tokenizer(*text);
}

Result<Tokenizer> build_clip_tokenizer(std::string_view text) {
  if (!valid_utf8(text))
    return std::unexpected(model_error("OpenCLIP BPE vocab is not valid UTF-8"));
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    lines.push_back(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    // Only the header and the merges are read; what follows is ignored.
    if (lines.size() > kMerges + 1) break;
  }
  if (lines.size() <= kMerges) {
    return std::unexpected(model_error(fmt::format(
        "OpenCLIP BPE vocab has {} lines, expected at least {}", lines.size(), kMerges + 1)));
  }
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(kMerges);
  for (std::size_t n = 1; n <= kMerges; ++n) {
    const auto parts = split_blank(lines[n]);
    if (parts.empty())
      return std::unexpected(model_error(fmt::format("OpenCLIP BPE merge line {} is empty", n)));
    if (parts.size() == 1) {
      return std::unexpected(model_error(
          fmt::format("OpenCLIP BPE merge line {} has only one token; expected two", n)));
    }
    merges.emplace_back(parts[0], parts[1]);
  }
  // The alphabet in its own order: symbols ascending by code point.
  std::vector<std::string> symbols;
  for (int b = 0; b < 256; ++b) symbols.push_back(byte_symbol_text()[b]);
  std::sort(symbols.begin(), symbols.end(), [](const std::string& a, const std::string& b) {
    return code_points(a)[0] < code_points(b)[0];
  });
  std::unordered_map<std::string, std::uint32_t> vocab;
  vocab.reserve(kVocabSize);
  std::uint32_t id = 0;
  auto put = [&](std::string token) { vocab.insert_or_assign(std::move(token), id++); };
  for (const auto& s : symbols) put(s);
  for (const auto& s : symbols) put(s + "</w>");
  for (const auto& [a, b] : merges) put(a + b);
  put(std::string(kStart));
  put(std::string(kEnd));
  if (vocab.size() != kVocabSize) {
    return std::unexpected(model_error(fmt::format(
        "OpenCLIP vocab construction produced {} tokens, expected {}", vocab.size(), kVocabSize)));
  }
  const std::uint32_t start_id = vocab.at(std::string(kStart));
  const std::uint32_t end_id = vocab.at(std::string(kEnd));
  BpeOptions options;
  options.end_of_word_suffix = "</w>";
  auto bpe = Bpe::build(std::move(vocab), merges, std::move(options));
  if (!bpe) {
    const auto& m = std::get<TavroError::Model>(bpe.error().payload());
    return std::unexpected(model_error(fmt::format("BPE build failed: {}", m.message)));
  }
  auto core = std::make_shared<Tokenizer::Core>();
  core->model = std::move(*bpe);
  auto re = Regex::compile(std::string(kPattern));
  if (!re) {
    const auto& m = std::get<TavroError::Model>(re.error().payload());
    return std::unexpected(
        model_error(fmt::format("CLIP pre-tokenizer regex failed: {}", m.message)));
  }
  core->pre_tokenizer =
      make_split_pre_tokenizer(Pattern::regex(std::move(*re)), SplitBehavior::Isolated, false);
  const nlohmann::json processor = {
      {"type", "TemplateProcessing"},
      {"single",
       {{{"SpecialToken", {{"id", kStart}, {"type_id", 0}}}},
        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
        {{"SpecialToken", {{"id", kEnd}, {"type_id", 0}}}}}},
      {"pair", nlohmann::json::array()},
      {"special_tokens",
       {{std::string(kStart), {{"id", kStart}, {"ids", {start_id}}, {"tokens", {kStart}}}},
        {std::string(kEnd), {{"id", kEnd}, {"ids", {end_id}}, {"tokens", {kEnd}}}}}}};
  auto post = parse_post_processor(processor);
  if (!post) {
    const auto& m = std::get<TavroError::Model>(post.error().payload());
    return std::unexpected(
        model_error(fmt::format("CLIP post-processor build failed: {}", m.message)));
  }
  core->post_processor = std::move(*post);
  Tokenizer tokenizer{std::shared_ptr<const Tokenizer::Core>(std::move(core))};
  return tokenizer.with_padding(PaddingParams{0, byte_symbol_text()[0]});
}

}  // namespace tavro::tokenizers

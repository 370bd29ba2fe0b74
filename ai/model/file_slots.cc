#include "ai/model/file_slots.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/hex.h"
#include "base/utf8.h"

namespace tavro::model {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// stat() following links: the stamp, none when the file does not exist, the
// errno of any other failure.
std::expected<std::optional<FileStamp>, int> stat_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStamp>();
    return std::unexpected(errno);
  }
  return std::optional<FileStamp>(
      FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
}

using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  return hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

}  // namespace

Result<std::vector<FileSlot>> snapshot_file_slots(const ResolvedModel& model) {
  fs::path dir = model.config_path.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<FileSlot> slots;
  auto candidate = [&](std::string_view name, bool present) {
    return SlotCandidate{{}, dir / name, present};
  };

  slots.push_back(
      {{candidate(kConfigFile, same_path(dir / kConfigFile, model.config_path)),
        candidate(kOpenClipConfigFile, same_path(dir / kOpenClipConfigFile, model.config_path))},
       false});
  slots.push_back({{candidate(kPoolingFile, model.pooling_config.has_value())}, true});
  bool clap = detect_architecture(model.config) == EncoderFamily::ClapAudio;
  slots.push_back({{candidate(kPreprocessorFile, model.preprocessor_config.has_value())}, !clap});
  using TK = TokenizerFile::Kind;
  slots.push_back(
      {{model.tokenizer.kind == TK::TokenizerJson ? SlotCandidate{{}, model.tokenizer.path, true}
                                                  : candidate(kTokenizerFile, false),
        model.tokenizer.kind == TK::ClipVocab ? SlotCandidate{{}, model.tokenizer.path, true}
                                              : candidate(kClipVocabFile, false)},
       true});
  auto is_weight = [&](const fs::path& p) {
    return std::any_of(model.weights.begin(), model.weights.end(),
                       [&](const auto& w) { return same_path(w, p); });
  };
  FileSlot weights{{}, false};
  for (auto name : {kWeightsFile, kOpenClipWeightsFile, kGgufFile}) {
    weights.candidates.push_back(candidate(name, is_weight(dir / name)));
  }
  slots.push_back(std::move(weights));
  for (const auto& w : model.weights) {
    bool named = same_path(w, dir / kWeightsFile) || same_path(w, dir / kOpenClipWeightsFile) ||
                 same_path(w, dir / kGgufFile);
    if (!named) slots.push_back({{SlotCandidate{{}, w, true}}, false});
  }
  std::size_t model_slots = slots.size();
  if (model.adapter_path) {
    const auto& a = *model.adapter_path;
    bool present = stat_file(a / "adapter_config.json").value_or(std::nullopt).has_value() &&
                   stat_file(a / "adapter.safetensors").value_or(std::nullopt).has_value();
    slots.push_back({{SlotCandidate{{}, a / "adapter_config.json", present}}, false});
    slots.push_back({{SlotCandidate{{}, a / "adapter.safetensors", present}}, false});
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    bool adapter = i >= model_slots;
    const fs::path& anchor = adapter ? *model.adapter_path : dir;
    for (auto& c : slots[i].candidates) {
      auto rel = c.path.lexically_normal().lexically_relative(anchor.lexically_normal());
      if (rel.empty() || *rel.begin() == "..") {
        return fail(model_error(
            model.model_id,
            fmt::format("content-digest enumeration: {} is not nested under its expected anchor "
                        "directory {} — every path this engine resolves is always a child of its "
                        "own anchor (the model directory, or the adapter directory), so this is a "
                        "genuinely unexpected resolved-model shape; refusing rather than silently "
                        "folding an ABSOLUTE, host-specific path into a digest documented to be "
                        "reproducible across hosts",
                        c.path.string(), anchor.string())));
      }
      c.label = (adapter ? "adapter/" : "") + rel.generic_string();
    }
  }
  return slots;
}

Result<std::vector<SlotFingerprints>> fingerprint_file_slots(const std::string& model_id,
                                                             const std::vector<FileSlot>& slots) {
  std::vector<SlotFingerprints> out;
  for (const auto& slot : slots) {
    SlotFingerprints fp{slot.absence_tolerated, {}};
    for (const auto& c : slot.candidates) {
      auto st = stat_file(c.path);
      if (!st) {
        return fail(model_error(model_id, fmt::format("failed to stat {} for load-time "
                                                      "fingerprinting: {}",
                                                      c.path.string(), errno_text(st.error()))));
      }
      fp.files.push_back({c.label, c.path, *st});
    }
    out.push_back(std::move(fp));
  }
  return out;
}

Result<std::string> content_digest(const std::string& model_id,
                                   const std::vector<FileSlot>& slots) {
  std::vector<const SlotCandidate*> files;
  for (const auto& s : slots) {
    for (const auto& c : s.candidates) {
      if (c.present) files.push_back(&c);
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto* a, const auto* b) { return a->label < b->label; });
  Md outer(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(outer.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  for (const auto* c : files) {
    std::ifstream in(c->path, std::ios::binary);
    if (!in) {
      return fail(
          model_error(model_id, fmt::format("failed to open {} for content-digest hashing: {}",
                                            c->path.string(), errno_text(errno))));
    }
    Md inner(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(inner.get(), EVP_sha256(), nullptr);
    std::uint64_t count = 0;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto got = in.gcount();
      if (got > 0) {
        EVP_DigestUpdate(inner.get(), buf.data(), static_cast<std::size_t>(got));
        count += static_cast<std::uint64_t>(got);
      }
    }
    if (in.bad()) {
      return fail(
          model_error(model_id, fmt::format("failed to read {} for content-digest hashing: {}",
                                            c->path.string(), errno_text(EIO))));
    }
    std::string line = c->label;
    line.push_back('\0');
    line += finish_hex(inner.get());
    line.push_back('\0');
    line += std::to_string(count);
    line.push_back('\n');
    EVP_DigestUpdate(outer.get(), line.data(), line.size());
  }
  return finish_hex(outer.get());
}

Result<bool> diff_file_slots(const std::vector<SlotFingerprints>& slots) {
  for (const auto& slot : slots) {
    bool changed = false;
    bool present_now = false;
    std::optional<TavroError> vanished;
    for (const auto& f : slot.files) {
      auto unreadable = [&](int err) {
        return model_error(f.path.string(),
                           fmt::format("staleness probe: {} (fingerprinted as {} at load time) is "
                                       "no longer readable: {}",
                                       f.path.string(), f.label, errno_text(err)));
      };
      struct stat st {};
      if (::stat(f.path.c_str(), &st) != 0) {
        int err = errno;
        if (err != ENOENT && err != ENOTDIR) return fail(unreadable(err));
        if (f.stamp) {
          changed = true;
          if (!vanished) vanished = unreadable(err);
        }
        continue;
      }
      present_now = true;
      FileStamp now{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      if (!f.stamp || *f.stamp != now) changed = true;
    }
    if (!changed) continue;
    if (present_now || slot.absence_tolerated) return false;
    if (vanished) return fail(std::move(*vanished));
    return false;
  }
  return true;
}

std::optional<std::string> weights_directory_text(const ResolvedModel& model) {
  if (model.weights.empty()) return std::nullopt;
  auto parent = model.weights.front().parent_path();
  if (parent.empty()) return std::nullopt;
  auto text = parent.string();
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tavro::model

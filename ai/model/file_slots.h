#pragma once

// A model's file slots: every file that can
// contribute to a model, grouped by role and labelled by its path relative
// to its anchor (the model directory, or "adapter/" and the path inside the
// adapter directory). Labels, never absolute paths, identify the files, so
// one checkpoint gives one content digest on every host; load-time
// fingerprints (length and modification time) let a cached entry notice
// that its files changed under it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/model/model_files.h"
#include "base/tavro_error.h"

namespace tavro::model {

struct SlotCandidate {
  std::string label;
  std::filesystem::path path;
  bool present = false;
};

struct FileSlot {
  std::vector<SlotCandidate> candidates;
  bool absence_tolerated = false;
};

// Lists the slots of a resolved model: configuration, pooling,
// preprocessor, tokenizer, weights, one slot per further weight file, and
// the two adapter files of a fine-tuned model. Reads adapter metadata only.
Result<std::vector<FileSlot>> snapshot_file_slots(const ResolvedModel& model);

struct FileStamp {
  std::uint64_t length = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileFingerprint {
  std::string label;
  std::filesystem::path path;
  std::optional<FileStamp> stamp;  // none: the file did not exist
};

struct SlotFingerprints {
  bool absence_tolerated = false;
  std::vector<FileFingerprint> files;
};

// Load-time fingerprints of every candidate of every slot.
Result<std::vector<SlotFingerprints>> fingerprint_file_slots(const std::string& model_id,
                                                             const std::vector<FileSlot>& slots);

// SHA-256 over the present files in label order: per file its label, 0x00,
// its own SHA-256 in hex, 0x00, its byte count in decimal and 0x0A.
Result<std::string> content_digest(const std::string& model_id, const std::vector<FileSlot>& slots);

// Whether the files are as fingerprinted: true unchanged, false changed
// (the caller reloads), an error when a required slot lost every file it
// had at load time or a file cannot be examined.
Result<bool> diff_file_slots(const std::vector<SlotFingerprints>& slots);

// The directory of the first weight file, as text.
std::optional<std::string> weights_directory_text(const ResolvedModel& model);

}  // namespace tavro::model

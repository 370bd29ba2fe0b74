#pragma once

// A model reference as every part of the system names a model: a hub
// repository id, a local directory, or a remote model declared under
// [models.remote.<name>]. Parsing is total: an odd text is carried as a hub
// id and fails later, where the model store resolves it. Fine-tuned models
// ("tavro:fine-tuned:...") are hub-style ids told apart by the model store.
//
// The text form (display) is canonical: two spellings of one model give one
// text, so it is what catalog rows, cache keys and job rows record.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::model {

class ModelSource {
 public:
  enum class Kind : std::uint8_t { HuggingFace, Local, Remote };

  static ModelSource hugging_face(std::string id) { return {Kind::HuggingFace, std::move(id)}; }
  static ModelSource local(std::string path) { return {Kind::Local, std::move(path)}; }
  static ModelSource remote(std::string name) { return {Kind::Remote, std::move(name)}; }

  // "local:<path>" and "file://<path>" are local paths, "hf://<id>" a hub id,
  // "remote:<name>" a declared remote model, a text starting "/", "./" or
  // "../" a local path, anything else (the empty text too) a hub id taken
  // whole. Prefixes match byte for byte, in lower case only.
  static ModelSource parse(std::string_view text);

  // The stricter reading for texts that may be a path on this host:
  // "remote:<name>" is remote, an absolute path that exists (links followed)
  // is local, anything else is a hub id taken whole.
  static ModelSource classify(std::string_view text);

  Kind kind() const { return kind_; }
  // The id, path or remote name, without the prefix that marked it.
  const std::string& payload() const { return payload_; }

  // The id or path as held; a remote model as "remote:" and its name.
  std::string display() const;

  bool operator==(const ModelSource&) const = default;

 private:
  ModelSource(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

// "HuggingFace", "Local", "Remote".
std::string_view kind_name(ModelSource::Kind kind);

}  // namespace tavro::model

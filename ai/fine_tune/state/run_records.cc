#include "ai/fine_tune/state/run_records.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "ai/job/json_writer.h"

namespace tavro::fine_tune {
namespace {

namespace json = store::json;
using json::Done;
using json::Field;
using json::Read;
using json::refuse;
using json::Value;

constexpr json::Context kContext = json::Context::Straight;

// A loss of a curve or of `best`: any number, or null for a loss that was
// not finite when written.
Read<double> loss_value(const Value& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::read_f64(v);
}

Read<LossPoint> loss_point(const Value& v) {
  if (v.kind != Value::Kind::Array)
    return refuse(json::invalid_type(json::describe(v), "a tuple of size 2"));
  if (v.items.size() != 2) return refuse(json::invalid_length(v.items.size(), "a tuple of size 2"));
  auto epoch = json::read_u64(v.items[0]);
  if (!epoch) return refuse(std::move(epoch.error()));
  auto loss = loss_value(v.items[1]);
  if (!loss) return refuse(std::move(loss.error()));
  return LossPoint{*epoch, *loss};
}

Read<std::vector<LossPoint>> curve(const Value& v) {
  return json::read_list<LossPoint>(v, loss_point);
}

Read<std::vector<double>> floats(const Value& v) {
  return json::read_list<double>(v, json::read_f64);
}

Read<EpochWall> epoch_wall(const Value& v) {
  EpochWall w;
  const Field fields[] = {
      json::field("epoch", w.epoch, json::read_u64),
      json::field("run_s", w.run_s, json::read_f64),
      json::field("steps_s", w.steps_s, json::read_f64),
      json::field("step_walls", w.step_walls, floats),
      json::field("validation_s", w.validation_s, json::read_f64),
      json::field("checkpoint_s", w.checkpoint_s, json::read_f64),
  };
  if (auto d = json::read_record(v, fields, "struct EpochWall", "struct EpochWall with 6 elements",
                                 kContext);
      !d)
    return refuse(std::move(d.error()));
  return w;
}

Read<std::vector<EpochWall>> epoch_walls(const Value& v) {
  return json::read_list<EpochWall>(v, epoch_wall);
}

Read<RunHistory> run_history(const Value& v) {
  RunHistory h;
  const Field fields[] = {
      json::field("train_loss_curve", h.train_loss_curve, curve),
      json::field("val_loss_curve", h.val_loss_curve, curve),
      json::field("epoch_walls", h.epoch_walls, epoch_walls),
      json::optional_field("best", h.best, loss_point),
      json::field("patience", h.patience, json::read_u64),
  };
  if (auto d = json::read_record(v, fields, "struct RunHistory",
                                 "struct RunHistory with 5 elements", kContext);
      !d)
    return refuse(std::move(d.error()));
  return h;
}

Read<std::pair<double, double>> float_pair(const Value& v) {
  if (v.kind != Value::Kind::Array)
    return refuse(json::invalid_type(json::describe(v), "a tuple of size 2"));
  if (v.items.size() != 2) return refuse(json::invalid_length(v.items.size(), "a tuple of size 2"));
  auto a = json::read_f64(v.items[0]);
  if (!a) return refuse(std::move(a.error()));
  auto b = json::read_f64(v.items[1]);
  if (!b) return refuse(std::move(b.error()));
  return std::pair{*a, *b};
}

Read<std::uint32_t> rank_key(std::string_view key) {
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size())
    return refuse(json::invalid_value(fmt::format("string \"{}\"", key), "a decimal u32 rank"));
  return out;
}

Read<std::map<std::string, std::uint64_t>> positions(const Value& v) {
  if (v.kind != Value::Kind::Object) return refuse(json::invalid_type(json::describe(v), "a map"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto p = json::read_u64(m.value);
    if (!p) return refuse(std::move(p.error()));
    out[m.key] = *p;
  }
  return out;
}

Read<std::map<std::uint32_t, std::map<std::string, std::uint64_t>>> read_dropout_positions(
    const Value& v) {
  if (v.kind != Value::Kind::Object) return refuse(json::invalid_type(json::describe(v), "a map"));
  std::map<std::uint32_t, std::map<std::string, std::uint64_t>> out;
  for (const auto& m : v.members) {
    auto rank = rank_key(m.key);
    if (!rank) return refuse(std::move(rank.error()));
    auto inner = positions(m.value);
    if (!inner) return refuse(std::move(inner.error()));
    out[*rank] = std::move(*inner);
  }
  return out;
}

template <typename T>
RecordRead<T> from_text(std::string_view text, Read<T> (*read)(const Value&)) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read(*tree);
}

void write_point(store::JsonWriter& w, const LossPoint& p) {
  w.begin_array();
  w.element();
  w.u64(p.epoch);
  w.element();
  w.f64(p.loss);
  w.end_array();
}

void write_curve(store::JsonWriter& w, std::string_view key, const std::vector<LossPoint>& c) {
  w.key(key);
  w.begin_array();
  for (const auto& p : c) {
    w.element();
    write_point(w, p);
  }
  w.end_array();
}

}  // namespace

RecordRead<TargetScaler> TargetScaler::deserialize(const Value& value) {
  TargetScaler s;
  const Field fields[] = {
      json::field("mean", s.mean, json::read_f64),
      json::field("std", s.std, json::read_f64),
  };
  if (auto d = json::read_record(value, fields, "struct TargetScaler",
                                 "struct TargetScaler with 2 elements", json::Context::Buffered);
      !d)
    return std::unexpected(std::move(d.error()));
  return s;
}

RecordRead<std::vector<EpochWall>> EpochWall::deserialize_list(std::string_view text) {
  return from_text<std::vector<EpochWall>>(text, epoch_walls);
}

RecordRead<RunHistory> RunHistory::deserialize(std::string_view text) {
  return from_text<RunHistory>(text, run_history);
}

RecordRead<ResumeState> ResumeState::deserialize(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  ResumeState s;
  s.schema_version = 0;
  const Field fields[] = {
      Field{"schema_version", false, false,
            [&s](const Value& v) -> Done {
              auto got = json::read_u32(v);
              if (!got) return refuse(std::move(got.error()));
              s.schema_version = *got;
              return {};
            }},
      json::field("last_completed_epoch", s.last_completed_epoch, json::read_u64),
      json::field("global_step", s.global_step, json::read_u64),
      json::field("step_t", s.step_t, json::read_u64),
      json::field("seed", s.seed, json::read_u64),
      json::optional_field("scaler", s.scaler, float_pair),
      json::field("dropout_positions", s.dropout_positions, read_dropout_positions),
      json::field("history", s.history, run_history),
  };
  if (auto d = json::read_record(*tree, fields, "struct ResumeState",
                                 "struct ResumeState with 8 elements", kContext);
      !d)
    return std::unexpected(std::move(d.error()));
  return s;
}

void write_epoch_walls(store::JsonWriter& w, const std::vector<EpochWall>& walls) {
  w.begin_array();
  for (const auto& e : walls) {
    w.element();
    w.begin_object();
    w.member_u64("epoch", e.epoch);
    w.member_f64("run_s", e.run_s);
    w.member_f64("steps_s", e.steps_s);
    w.member_f64_list("step_walls", e.step_walls);
    w.member_f64("validation_s", e.validation_s);
    w.member_f64("checkpoint_s", e.checkpoint_s);
    w.end_object();
  }
  w.end_array();
}

void write_run_history(store::JsonWriter& w, const RunHistory& h) {
  w.begin_object();
  write_curve(w, "train_loss_curve", h.train_loss_curve);
  write_curve(w, "val_loss_curve", h.val_loss_curve);
  w.key("epoch_walls");
  write_epoch_walls(w, h.epoch_walls);
  w.key("best");
  if (h.best)
    write_point(w, *h.best);
  else
    w.null();
  w.member_u64("patience", h.patience);
  w.end_object();
}

std::string epoch_walls_to_json(const std::vector<EpochWall>& walls) {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  write_epoch_walls(w, walls);
  return w.take();
}

std::string ResumeState::serialize() const {
  return job::json_document(store::JsonWriter::Layout::Compact, [this](job::JsonObjectBuilder& o) {
    o.serialize_field("schema_version", kSchemaVersion);
    o.serialize_field("last_completed_epoch", last_completed_epoch);
    o.serialize_field("global_step", global_step);
    o.serialize_field("step_t", step_t);
    o.serialize_field("seed", seed);
    auto& pair = o.member("scaler");
    if (scaler) {
      pair.begin_array();
      pair.element();
      pair.f64(scaler->first);
      pair.element();
      pair.f64(scaler->second);
      pair.end_array();
    } else {
      pair.null();
    }
    o.serialize_object("dropout_positions", [this](job::JsonObjectBuilder& ranks) {
      for (const auto& [rank, layers] : dropout_positions)
        ranks.serialize_field(std::to_string(rank), layers);
    });
    write_run_history(o.member("history"), history);
  });
}

}  // namespace tavro::fine_tune

#pragma once

// One job spec of every kind with its written text, for the job
// record tests and the fuzzer's seeds. Each record sets its members away from
// their defaults where it can, so a member the writer drops shows up.

#include <string>
#include <vector>

#include "ai/job/job_spec.h"

namespace tavro::job::testing {

struct GoldenSpec {
  std::string name;
  JobSpec spec;
  std::string text;
};

// A FineTuneConfig with every member set, and its text.
FineTuneConfig full_fine_tune_config();
inline constexpr std::string_view kFullConfigText =
    R"({"lora_rank":8,"lora_alpha":16.0,"lora_dropout":0.1,"learning_rate":0.0002,"epochs":3,)"
    R"("batch_size":16,"max_seq_length":256,"embedding_loss":{"triplet":{"margin":0.5}},)"
    R"("classification_loss":"cross_entropy","regression_loss":{"beta_nll":{"beta":0.5}},)"
    R"("quantile_levels":[0.1,0.5,0.9],"gradient_accumulation_steps":2,"validation_fraction":0.1,)"
    R"("early_stopping_patience":3,"warmup":{"fraction":0.1},"lr_schedule":"cosine_decay",)"
    R"("early_stopping_metric":"train_loss","target_modules":["query","value"],)"
    R"("layers_to_transform":[0,1],"use_rslora":true,"rank_pattern":{"key":2,"query":4},)"
    R"("init_lora_weights":"gaussian","backbone_dtype":"bf16","weight_decay":0.0,)"
    R"("max_grad_norm":0.5,"cached":true,)"
    R"("hard_negatives":{"mine":true,"k":5,"exclude_hops":2,"refresh_every":3},)"
    R"("matryoshka_dims":[64,128],"seed":7,"keep_last_n_checkpoints":2})";

// The twelve required members only, and the text the writer gives for them
// (every default written out).
FineTuneConfig minimal_fine_tune_config();
inline constexpr std::string_view kMinimalConfigInput =
    R"({"lora_rank":4,"lora_alpha":8,"lora_dropout":0,"learning_rate":0.001,"epochs":1,)"
    R"("batch_size":2,"max_seq_length":64,"gradient_accumulation_steps":1,)"
    R"("validation_fraction":0.25,"early_stopping_patience":2,"warmup":{"steps":100},)"
    R"("lr_schedule":"constant"})";
inline constexpr std::string_view kMinimalConfigText =
    R"({"lora_rank":4,"lora_alpha":8.0,"lora_dropout":0.0,"learning_rate":0.001,"epochs":1,)"
    R"("batch_size":2,"max_seq_length":64,"embedding_loss":null,"classification_loss":null,)"
    R"("regression_loss":null,"quantile_levels":[],"gradient_accumulation_steps":1,)"
    R"("validation_fraction":0.25,"early_stopping_patience":2,"warmup":{"steps":100},)"
    R"("lr_schedule":"constant","early_stopping_metric":"val_loss","target_modules":[],)"
    R"("layers_to_transform":null,"use_rslora":false,"rank_pattern":{},)"
    R"("init_lora_weights":"zeros_b","backbone_dtype":"f32","weight_decay":0.01,)"
    R"("max_grad_norm":1.0,"cached":false,)"
    R"("hard_negatives":{"mine":false,"k":1,"exclude_hops":1,"refresh_every":1},)"
    R"("matryoshka_dims":[],"seed":42,"keep_last_n_checkpoints":null})";

// One record of each of the ten kinds, in the kinds' declared order.
std::vector<GoldenSpec> golden_specs();

}  // namespace tavro::job::testing

// The native function family of each model, as the Python front-end calls it.
//
// Create functions return a zero-filled, 64-byte-aligned block (nullptr when
// memory is short; plan construction failures propagate as C++ exceptions).
// Destroy functions accept nullptr. Read-parameter functions take the path as
// the NUL-terminated bytes of Python's file-system converter and return the
// public code: 0 success, 1 cannot open, 2 too small, 3 too large, 4 no
// memory for the reader's staging area (the model is unchanged). Process
// functions handle exactly one hop and never touch Python.
//
// The keltor and mirran modules link different definitions of the
// waveform_generator family; everything else is shared.
#pragma once

#include <cstdint>

namespace valtrea {

struct PhoneModel;
struct PhoneContextBlock;
struct PitchModel;
struct PitchContextBlock;
struct WaveformModel;
struct WaveformContextBlock;

PhoneModel* phone_extractor_create();
void phone_extractor_destroy(PhoneModel* model) noexcept;
PhoneContextBlock* phone_context_create();
void phone_context_destroy(PhoneContextBlock* context) noexcept;
std::int32_t phone_extractor_read_parameters(PhoneModel* model, const char* path) noexcept;
// 160 input floats -> 256 output floats.
void phone_extractor_process(const PhoneModel* model, const float* input, float* output,
                             PhoneContextBlock* context) noexcept;

PitchModel* pitch_estimator_create();
void pitch_estimator_destroy(PitchModel* model) noexcept;
PitchContextBlock* pitch_context_create();
void pitch_context_destroy(PitchContextBlock* context) noexcept;
std::int32_t pitch_estimator_read_parameters(PitchModel* model, const char* path) noexcept;
// 160 input floats -> one quantized pitch in 1..383 and 4 pitch features.
void pitch_estimator_process(const PitchModel* model, const float* input, std::int32_t* quantized_pitch,
                             float* pitch_features, PitchContextBlock* context) noexcept;

WaveformModel* waveform_generator_create();
void waveform_generator_destroy(WaveformModel* model) noexcept;
WaveformContextBlock* waveform_context_create();
void waveform_context_destroy(WaveformContextBlock* context) noexcept;
std::int32_t waveform_generator_read_parameters(WaveformModel* model, const char* path) noexcept;
// 256 phone floats, one quantized pitch (0..383, checked by the caller), 4
// pitch features and 256 speaker-embedding floats -> 240 output floats.
void waveform_generator_process(const WaveformModel* model, const float* phone, const std::int32_t* quantized_pitch,
                                const float* pitch_features, const float* speaker_embedding, float* output,
                                WaveformContextBlock* context) noexcept;

}  // namespace valtrea

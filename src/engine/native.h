// The native function family of each model: what the C API (api_models.cpp,
// api_chain.cpp), the native tests and the benchmarks call.
//
// Create functions return a zero-filled, 64-byte-aligned block, or nullptr
// when memory is short; they may also throw (an FFT plan that cannot be set
// up), so they are called only behind the C API's exception barrier. Destroy
// functions accept nullptr. Read-parameter functions take a parameter file
// (the path's bytes) or the same bytes in memory (core/param_file.h) and return VT_OK,
// VT_ERROR_CANNOT_OPEN, VT_ERROR_TOO_SMALL, VT_ERROR_TOO_LARGE or
// VT_ERROR_OUT_OF_MEMORY; a failed read leaves the model as it was. Process
// functions handle exactly one hop, trust their arguments (the C API checks
// them) and never allocate. The batch forms advance n streams of one model by
// one hop each (n distinct contexts; inputs and outputs as n rows): each
// stream's results are the bits of its own one-hop call, and every weight
// matrix is read once per BATCH_MAX streams.
//
// The waveform generator has two forms with the same family of functions,
// each in its own namespace (valtrea::keltor, valtrea::mirran), so that one
// library holds both; WaveformForm is the table through which the C API
// chooses one at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param_file.h"
#include "valtrea/valtrea.h"

namespace valtrea {

struct PhoneModel;
struct PhoneContextBlock;
struct PitchModel;
struct PitchContextBlock;

PhoneModel* phone_extractor_create();
void phone_extractor_destroy(PhoneModel* model) noexcept;
PhoneContextBlock* phone_context_create();
void phone_context_destroy(PhoneContextBlock* context) noexcept;
void phone_context_reset(PhoneContextBlock* context) noexcept;  // back to a new context's state, in place
vt_status phone_extractor_read_parameters(PhoneModel* model, const ParameterSource& source) noexcept;
// 160 input floats -> 256 output floats.
void phone_extractor_process(const PhoneModel* model, const float* input, float* output,
                             PhoneContextBlock* context) noexcept;
// n rows of 160 input floats -> n rows of 256.
void phone_extractor_process_batch(const PhoneModel* model, int n, const float* input, float* output,
                                   PhoneContextBlock* const* contexts) noexcept;

PitchModel* pitch_estimator_create();
void pitch_estimator_destroy(PitchModel* model) noexcept;
PitchContextBlock* pitch_context_create();
void pitch_context_destroy(PitchContextBlock* context) noexcept;
void pitch_context_reset(PitchContextBlock* context) noexcept;
vt_status pitch_estimator_read_parameters(PitchModel* model, const ParameterSource& source) noexcept;
// 160 input floats -> one quantized pitch in 0..383 and 4 pitch features.
void pitch_estimator_process(const PitchModel* model, const float* input, std::int32_t* quantized_pitch,
                             float* pitch_features, PitchContextBlock* context) noexcept;
// n rows of 160 input floats -> n quantized pitches and n rows of 4 features.
void pitch_estimator_process_batch(const PitchModel* model, int n, const float* input, std::int32_t* quantized_pitch,
                                   float* pitch_features, PitchContextBlock* const* contexts) noexcept;

// One waveform form's family. Declared once here and defined in
// waveform/<form>/waveform_generator.cpp inside namespace valtrea::<form>.
#define VALTREA_WAVEFORM_FAMILY                                                                                   \
  struct WaveformModel;                                                                                           \
  struct WaveformContextBlock;                                                                                    \
  WaveformModel* waveform_generator_create();                                                                     \
  void waveform_generator_destroy(WaveformModel* model) noexcept;                                                 \
  WaveformContextBlock* waveform_context_create();                                                                \
  void waveform_context_destroy(WaveformContextBlock* context) noexcept;                                          \
  void waveform_context_reset(WaveformContextBlock* context) noexcept;                                            \
  vt_status waveform_generator_read_parameters(WaveformModel* model, const ParameterSource& source) noexcept;     \
  /* 256 phone floats, one quantized pitch (0..383, checked by the caller), 4 pitch features and 256 */           \
  /* speaker-embedding floats -> 240 output floats. */                                                            \
  void waveform_generator_process(const WaveformModel* model, const float* phone,                                 \
                                  const std::int32_t* quantized_pitch, const float* pitch_features,               \
                                  const float* speaker_embedding, float* output, WaveformContextBlock* context) noexcept; \
  /* The same for n streams: rows of phone (n x 256), pitch (n), features (n x 4), embedding (n x 256), */     \
  /* output (n x 240). */                                                                                       \
  void waveform_generator_process_batch(const WaveformModel* model, int n, const float* phone,                   \
                                        const std::int32_t* quantized_pitch, const float* pitch_features,         \
                                        const float* speaker_embedding, float* output,                            \
                                        WaveformContextBlock* const* contexts) noexcept;

namespace keltor {
VALTREA_WAVEFORM_FAMILY
}  // namespace keltor

namespace mirran {
VALTREA_WAVEFORM_FAMILY
}  // namespace mirran

#undef VALTREA_WAVEFORM_FAMILY

// A form's family with its blocks seen as untyped pointers, so that one code
// path serves both forms. Each form defines its table (constant-initialised:
// nothing runs when the library is loaded).
struct WaveformForm {
  vt_form form;
  void* (*create)();
  void (*destroy)(void* model) noexcept;
  void* (*context_create)();
  void (*context_destroy)(void* context) noexcept;
  void (*context_reset)(void* context) noexcept;
  vt_status (*read_parameters)(void* model, const ParameterSource& source) noexcept;
  void (*process)(const void* model, const float* phone, const std::int32_t* quantized_pitch,
                  const float* pitch_features, const float* speaker_embedding, float* output, void* context) noexcept;
  void (*process_batch)(const void* model, int n, const float* phone, const std::int32_t* quantized_pitch,
                        const float* pitch_features, const float* speaker_embedding, float* output,
                        void* const* contexts) noexcept;
};

// A form's table from its family: the typed functions behind untyped entries
// (the batch entry comes untyped already, as it walks the batch in groups).
template <typename Model, typename Context, Model* (*Create)(), void (*Destroy)(Model*) noexcept,
          Context* (*ContextCreate)(), void (*ContextDestroy)(Context*) noexcept,
          void (*ContextReset)(Context*) noexcept, vt_status (*Read)(Model*, const ParameterSource&) noexcept,
          void (*Process)(const Model*, const float*, const std::int32_t*, const float*, const float*, float*,
                          Context*) noexcept,
          decltype(WaveformForm::process_batch) Batch>
constexpr WaveformForm waveform_form_table(vt_form form) noexcept {
  return WaveformForm{
      form,
      []() -> void* { return Create(); },
      [](void* model) noexcept { Destroy(static_cast<Model*>(model)); },
      []() -> void* { return ContextCreate(); },
      [](void* context) noexcept { ContextDestroy(static_cast<Context*>(context)); },
      [](void* context) noexcept { ContextReset(static_cast<Context*>(context)); },
      [](void* model, const ParameterSource& source) noexcept { return Read(static_cast<Model*>(model), source); },
      [](const void* model, const float* phone, const std::int32_t* pitch, const float* features,
         const float* embedding, float* output, void* context) noexcept {
        Process(static_cast<const Model*>(model), phone, pitch, features, embedding, output,
                static_cast<Context*>(context));
      },
      Batch,
  };
}

namespace keltor {
extern const WaveformForm waveform_form;
}  // namespace keltor
namespace mirran {
extern const WaveformForm waveform_form;
}  // namespace mirran

// The table of a form; nullptr for a value that names no form.
const WaveformForm* waveform_form(vt_form form) noexcept;

}  // namespace valtrea

// The waveform generator's native family, in two forms (keltor, mirran) with
// the same functions, each in its own namespace so that one library holds
// both; the lifecycle is the phone extractor's (phone/phone.h). WaveformForm
// is the table through which the C API chooses a form at run time.
#pragma once

#include <cstdint>

#include "core/param_file.h"

namespace valtrea {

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

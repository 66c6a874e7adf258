// The form a public vt_form value names, for the C API's run-time choice.
#include "waveform/generator.h"

namespace valtrea {

const WaveformForm* waveform_form(vt_form form) noexcept {
  switch (form) {
    case VT_FORM_KELTOR:
      return &keltor::waveform_form;
    case VT_FORM_MIRRAN:
      return &mirran::waveform_form;
  }
  return nullptr;
}

}  // namespace valtrea

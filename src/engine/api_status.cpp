// Version, status messages and the processor check of the C API.
#include "engine/api_guard.h"
#include "core/kernel_select.h"

namespace valtrea {

// Answers what a host can ask without a model: the version, the text of a status and whether the
// processor will do. The processor is examined on the first call and the answer kept in a function
// static, which the language initialises once even when threads race.
bool cpu_supported() noexcept {
  static const bool supported = processor_supported();
  return supported;
}

}  // namespace valtrea

extern "C" {

const char* vt_version(void) {
#define VT_STRINGIFY2(x) #x
// Two levels are needed because # takes its argument unexpanded: a single macro would give the
// text VT_VERSION_MAJOR instead of its number.
#define VT_STRINGIFY(x) VT_STRINGIFY2(x)
  return VT_STRINGIFY(VT_VERSION_MAJOR) "." VT_STRINGIFY(VT_VERSION_MINOR) "." VT_STRINGIFY(VT_VERSION_PATCH);
#undef VT_STRINGIFY
#undef VT_STRINGIFY2
}

int vt_version_number(void) { return VT_VERSION_NUMBER; }

const char* vt_status_message(vt_status status) {
  switch (status) {
    case VT_OK:
      return "success";
    case VT_ERROR_CANNOT_OPEN:
      return "cannot open the file";
    case VT_ERROR_TOO_SMALL:
      return "the parameters are too small for the model";
    case VT_ERROR_TOO_LARGE:
      return "the parameters are too large for the model";
    case VT_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case VT_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case VT_ERROR_INVALID_SIZE:
      return "the speaker table is not a whole number of 512-byte rows under 2 GiB";
    case VT_ERROR_UNSUPPORTED_PROCESSOR:
      return "the processor or the operating system lacks AVX, FMA or F16C support";
    case VT_ERROR_NOT_LOADED:
      return "no speaker embedding has been set";
    case VT_ERROR_INTERNAL:
      return "internal error";
    case VT_ERROR_BAD_MANIFEST:
      return "the model directory's manifest (valtrea.toml) cannot be used";
  }
  // Reached by a number outside the list, which a C caller can pass, so the result is never null.
  return "unknown status";
}

int vt_cpu_supported(void) { return valtrea::cpu_supported() ? 1 : 0; }

}  // extern "C"

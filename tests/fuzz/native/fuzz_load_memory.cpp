// Native fuzz target: loading parameters and voices from memory through the
// public C API.
//
// The first byte of an input chooses the model (phone, pitch, keltor,
// mirran, or a whole voice) and how the rest becomes the buffer:
//   raw    the bytes as they are (almost always the wrong size);
//   tiled  the bytes repeated to the model's exact size plus a signed delta
//          from the second byte (-8 .. 7), so that sizes near the exact one
//          and arbitrary half values in every weight are reached.
// Whatever the buffer, a load must return one of the statuses a load can
// give. An exact-size buffer must load (into a scratch model), and the model
// runs a probe hop whose outputs may be anything but must come back with
// VT_OK and a pitch that is a pitch class. Any other buffer must be refused
// and leave an already loaded model as it was (the probe hop gives the same
// bits before and after). A voice that loaded runs a stream hop.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "valtrea/valtrea.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

enum Target : unsigned { PHONE, PITCH, KELTOR, MIRRAN, VOICE, TARGETS };

std::size_t exact_size(unsigned target) {
  switch (target) {
    case PHONE:
      return VT_PHONE_PARAMETER_BYTES;
    case PITCH:
      return VT_PITCH_PARAMETER_BYTES;
    case KELTOR:
    case VOICE:
      return VT_KELTOR_WAVEFORM_PARAMETER_BYTES;
    default:
      return VT_MIRRAN_WAVEFORM_PARAMETER_BYTES;
  }
}

// The bytes repeated to `length` (zeros when there are none), by doubling copies.
std::vector<unsigned char> tiled(const std::uint8_t* data, std::size_t size, std::size_t length) {
  std::vector<unsigned char> out(length, 0);
  if (size == 0 || length == 0) return out;
  std::size_t filled = size < length ? size : length;
  std::memcpy(out.data(), data, filled);
  while (filled < length) {
    const std::size_t n = filled < length - filled ? filled : length - filled;
    std::memcpy(out.data() + filled, out.data(), n);
    filled += n;
  }
  return out;
}

// A fixed probe: one hop of a sine; returns the outputs' bits.
std::vector<float> probe_hops(unsigned target, void* model) {
  float in[VT_IN_HOP_LENGTH];
  for (int i = 0; i < VT_IN_HOP_LENGTH; ++i) in[i] = 0.5f * std::sin(0.07f * static_cast<float>(i));
  std::vector<float> out;
  if (target == PHONE) {
    vt_phone_context* c = nullptr;
    require(vt_phone_context_create(&c) == VT_OK);
    float phone[VT_PHONE_CHANNELS];
    for (int hop = 0; hop < 1; ++hop) {
      require(vt_phone_process(static_cast<vt_phone_model*>(model), c, in, phone) == VT_OK);
      out.insert(out.end(), phone, phone + VT_PHONE_CHANNELS);
    }
    vt_phone_context_destroy(c);
  } else if (target == PITCH) {
    vt_pitch_context* c = nullptr;
    require(vt_pitch_context_create(&c) == VT_OK);
    float features[VT_PITCH_FEATURES];
    std::int32_t q = -1;
    for (int hop = 0; hop < 1; ++hop) {
      require(vt_pitch_process(static_cast<vt_pitch_model*>(model), c, in, &q, features) == VT_OK);
      require(q >= 0 && q < VT_PITCH_BINS);
      out.push_back(static_cast<float>(q));
      out.insert(out.end(), features, features + VT_PITCH_FEATURES);
    }
    vt_pitch_context_destroy(c);
  } else {
    auto* m = static_cast<vt_waveform_model*>(model);
    vt_waveform_context* c = nullptr;
    require(vt_waveform_context_create(vt_waveform_model_form(m), &c) == VT_OK);
    float phone[VT_PHONE_CHANNELS], features[VT_PITCH_FEATURES] = {0.1f, 0.2f, 0.3f, 0.4f},
                                   embedding[VT_SPEAKER_EMBEDDING_CHANNELS], wave[VT_OUT_HOP_LENGTH];
    for (int i = 0; i < VT_PHONE_CHANNELS; ++i) phone[i] = embedding[i] = in[i % VT_IN_HOP_LENGTH];
    for (int hop = 0; hop < 1; ++hop) {
      require(vt_waveform_process(m, c, phone, 100 + 150 * hop, features, embedding, wave) == VT_OK);
      out.insert(out.end(), wave, wave + VT_OUT_HOP_LENGTH);
    }
    vt_waveform_context_destroy(c);
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

vt_status load(unsigned target, void* model, const void* data, std::size_t size) {
  switch (target) {
    case PHONE:
      return vt_phone_model_load_memory(static_cast<vt_phone_model*>(model), data, size);
    case PITCH:
      return vt_pitch_model_load_memory(static_cast<vt_pitch_model*>(model), data, size);
    default:
      return vt_waveform_model_load_memory(static_cast<vt_waveform_model*>(model), data, size);
  }
}

void* new_model(unsigned target) {
  if (target == PHONE) {
    vt_phone_model* m = nullptr;
    require(vt_phone_model_create(&m) == VT_OK);
    return m;
  }
  if (target == PITCH) {
    vt_pitch_model* m = nullptr;
    require(vt_pitch_model_create(&m) == VT_OK);
    return m;
  }
  vt_waveform_model* m = nullptr;
  require(vt_waveform_model_create(target == KELTOR ? VT_FORM_KELTOR : VT_FORM_MIRRAN, &m) == VT_OK);
  return m;
}

// Per target: a model loaded once with a fixed good buffer, which every
// wrong-size input is offered to, its probe, and a scratch model for the
// inputs that load.
struct Models {
  void* loaded = nullptr;
  void* scratch = nullptr;
  std::vector<float> probe;
};

Models& models(unsigned target) {
  static Models all[VOICE];
  Models& m = all[target];
  if (m.loaded == nullptr) {
    m.loaded = new_model(target);
    m.scratch = new_model(target);
    const std::uint8_t pattern[] = {0x00, 0x2C, 0x66, 0xA8};  // small halves of both signs
    const std::vector<unsigned char> good = tiled(pattern, sizeof pattern, exact_size(target));
    require(load(target, m.loaded, good.data(), good.size()) == VT_OK);
    m.probe = probe_hops(target, m.loaded);
  }
  return m;
}

bool is_load_status(vt_status s) {
  return s == VT_OK || s == VT_ERROR_TOO_SMALL || s == VT_ERROR_TOO_LARGE || s == VT_ERROR_OUT_OF_MEMORY ||
         s == VT_ERROR_INVALID_SIZE;
}

void fuzz_voice(const std::vector<unsigned char>& waveform, const std::uint8_t* data, std::size_t size) {
  // A small phone and pitch model of zeros would not load; the voice is made
  // of exact zero buffers plus the fuzzed waveform and speaker table.
  static const std::vector<unsigned char> phone(VT_PHONE_PARAMETER_BYTES, 0), pitch(VT_PITCH_PARAMETER_BYTES, 0);
  vt_voice* voice = nullptr;
  const std::size_t table = size > 2 ? (size - 2) / 2 : 0;  // the input's tail as the speaker table
  // An empty vector's data() may be null, which the library rightly calls an
  // invalid argument; an empty buffer is offered as a real pointer and size 0.
  static const unsigned char nothing = 0;
  const void* waveform_bytes = waveform.empty() ? &nothing : waveform.data();
  const vt_status s = vt_voice_load_memory(&voice, VT_FORM_KELTOR, phone.data(), phone.size(), pitch.data(),
                                           pitch.size(), waveform_bytes, waveform.size(), data + 2, table);
  require(is_load_status(s));
  require((s == VT_OK) == (voice != nullptr));
  const bool sizes_fit = waveform.size() == VT_KELTOR_WAVEFORM_PARAMETER_BYTES && table % VT_SPEAKER_ROW_BYTES == 0;
  require((s == VT_OK) == sizes_fit || s == VT_ERROR_OUT_OF_MEMORY);
  if (voice == nullptr) return;
  require(vt_voice_speaker_count(voice) == static_cast<int>(table / VT_SPEAKER_ROW_BYTES));
  vt_stream* stream = nullptr;
  require(vt_stream_create(voice, &stream) == VT_OK);
  vt_stream_set_pitch_shift(stream, static_cast<int>(data[1]) - 128);
  float in[VT_IN_HOP_LENGTH] = {}, out[VT_OUT_HOP_LENGTH];
  const vt_status hop = vt_stream_process(stream, in, out);
  require(hop == (vt_voice_speaker_count(voice) > 0 ? VT_OK : VT_ERROR_NOT_LOADED));
  vt_stream_destroy(stream);
  vt_voice_destroy(voice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned target = (data[0] & 0x7F) % TARGETS;
  const bool tile = (data[0] & 0x80) != 0;
  const std::uint8_t* body = data + 2;
  const std::size_t body_size = size - 2;
  const long delta = static_cast<long>(data[1] & 0x0F) - 8;
  // A wrong size is refused before any byte is looked at: such a buffer is
  // left zero, which saves tiling ten megabytes for nothing.
  const std::size_t length = static_cast<std::size_t>(static_cast<long>(exact_size(target)) + delta);
  const std::vector<unsigned char> buffer = !tile        ? std::vector<unsigned char>(body, body + body_size)
                                            : delta == 0 ? tiled(body, body_size, length)
                                                         : std::vector<unsigned char>(length, 0);

  if (target == VOICE) {
    fuzz_voice(buffer, data, size);
    return 0;
  }
  Models& m = models(target);
  static const unsigned char nothing = 0;
  const void* bytes = buffer.empty() ? &nothing : buffer.data();
  if (buffer.size() == exact_size(target)) {
    const vt_status s = load(target, m.scratch, bytes, buffer.size());
    require(s == VT_OK || s == VT_ERROR_OUT_OF_MEMORY);
    if (s == VT_OK) probe_hops(target, m.scratch);  // any values, but the hop runs
  } else {
    const vt_status s = load(target, m.loaded, bytes, buffer.size());
    require(s == (buffer.size() < exact_size(target) ? VT_ERROR_TOO_SMALL : VT_ERROR_TOO_LARGE));
    require(same_bits(probe_hops(target, m.loaded), m.probe));
  }
  return 0;
}

// Native fuzz target: the parameter reader's decisions, and loading models
// and voices from memory through the public C API.
//
// Most inputs drive the reader itself,
// read_parameters, with a small tensor list of the input's choosing, so that
// an execution takes microseconds and every decision is reached often: the
// list (1 to 4 tensors, each O x I x K of 1..64 x 1..5 x 1..4, blocked or
// not, and now and then an impossible one), the source (the bytes in memory,
// the same bytes as a file, a missing file, a directory, no data at all) and
// the payload (the rest of the input, of any length). The oracle is the
// reader's contract: an impossible list is VT_ERROR_INTERNAL and a missing
// source VT_ERROR_INVALID_ARGUMENT or VT_ERROR_CANNOT_OPEN, before anything
// is read; a payload shorter or longer than the list's halves is
// VT_ERROR_TOO_SMALL or VT_ERROR_TOO_LARGE; every failure leaves every
// destination as it was; a success puts each tensor where its layout says
// (file order, or blocked-32: ((k*(O/32) + o/32)*I + i)*32 + o%32), and a
// file gives what memory gives.
//
// The rest load the real models: inputs whose first byte has bits 4..6 set
// and whose FNV-1a hash is a multiple of 64. A whole load costs some ten
// thousand times a reader's decision, and a mutation of such an input keeps
// its first byte but almost never its hash, so these stay a small share of
// the executions however many of them the corpus holds (a kept input
// replays as it ran: the choice depends on its bytes alone). The first
// byte's low bits choose the model (phone, pitch, keltor, mirran, or a whole
// voice) and its top bit how the rest becomes the buffer:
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_file.h"
#include "valtrea/valtrea.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// --- the reader -----------------------------------------------------------------

constexpr int MAX_TENSORS = 4;

// A file holding given bytes, for the reader's file source: one memory file
// for the whole run, rewritten for each input.
class ScratchFile {
 public:
  ScratchFile() : fd_(memfd_create("valtrea-fuzz-parameters", 0)) {
    require(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const char* write(const std::uint8_t* data, std::size_t size) {
    require(ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      require(n > 0);
      done += static_cast<std::size_t>(n);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

// Where half h of tensor (O, I, K) in file order goes.
std::size_t placed(const valtrea::TensorSpec& t, std::size_t h) {
  if (!t.blocked) return h;
  const std::size_t I = static_cast<std::size_t>(t.I), K = static_cast<std::size_t>(t.K);
  const std::size_t o = h / (I * K), i = h / K % I, k = h % K;
  return ((k * (static_cast<std::size_t>(t.O) / 32) + o / 32) * I + i) * 32 + o % 32;
}

void fuzz_reader(const std::uint8_t* data, std::size_t size) {
  static ScratchFile file;
  if (size < 2) return;
  const unsigned count = 1 + data[1] % MAX_TENSORS;
  if (size < 3 + 3 * static_cast<std::size_t>(count)) return;
  const std::uint8_t source_kind = data[2] % 8;
  const std::uint8_t* p = data + 3;

  valtrea::TensorSpec specs[MAX_TENSORS];
  std::vector<valtrea::half> dest[MAX_TENSORS], before[MAX_TENSORS];
  bool possible = true;
  std::size_t total = 0;
  for (unsigned t = 0; t < count; ++t, p += 3) {
    // O: 1 .. 64 (32 and 64 make blocked tensors), now and then 0 or -1 or
    // a blocked O that is no multiple of 32: lists the reader must refuse.
    int O = 1 + p[0] % 64, I = 1 + p[1] % 5, K = 1 + (p[1] >> 3) % 4;
    const bool blocked = (p[2] & 1) != 0;
    if ((p[2] & 0xF0) == 0xF0) O = (p[2] & 2) ? 0 : -1;
    if ((p[2] & 0x0E) == 0x0E && O > 0) K = 0;
    specs[t] = {nullptr, O, I, K, blocked};
    const bool ok = O > 0 && I > 0 && K > 0 && (!blocked || O % 32 == 0);
    possible = possible && ok;
    const std::size_t halves = ok ? static_cast<std::size_t>(O) * I * K : 1;
    if (ok) total += halves;
    dest[t].assign(halves, 0);
    for (std::size_t h = 0; h < halves; ++h) dest[t][h] = static_cast<valtrea::half>(0xBEEF + h * 7 + t);
    before[t] = dest[t];
    specs[t].dest = dest[t].data();
  }
  const std::uint8_t* payload = p;
  const std::size_t payload_size = size - static_cast<std::size_t>(p - data);

  vt_status want = VT_OK;
  vt_status got;
  static const std::uint8_t nothing = 0;
  const void* bytes = payload_size > 0 ? payload : &nothing;
  switch (source_kind) {
    case 0:  // a missing file
      got = valtrea::read_parameters(valtrea::ParameterSource("/nonexistent/valtrea/parameters.bin"), specs, count);
      want = VT_ERROR_CANNOT_OPEN;
      break;
    case 1:  // a directory
      got = valtrea::read_parameters(valtrea::ParameterSource("/"), specs, count);
      want = VT_ERROR_CANNOT_OPEN;
      break;
    case 2:  // no data at all
      got = valtrea::read_parameters(valtrea::ParameterSource(nullptr, payload_size), specs, count);
      want = VT_ERROR_INVALID_ARGUMENT;
      break;
    case 3:
    case 4:  // the same bytes as a file
      got = valtrea::read_parameters(valtrea::ParameterSource(file.write(payload, payload_size)), specs, count);
      break;
    default:  // the bytes in memory
      got = valtrea::read_parameters(valtrea::ParameterSource(bytes, payload_size), specs, count);
      break;
  }
  // An impossible list is refused before any source is looked at.
  if (!possible) {
    want = VT_ERROR_INTERNAL;
  } else if (want == VT_OK) {
    want = payload_size < 2 * total ? VT_ERROR_TOO_SMALL : payload_size > 2 * total ? VT_ERROR_TOO_LARGE : VT_OK;
  }
  require(got == want || got == VT_ERROR_OUT_OF_MEMORY);
  if (got != VT_OK) {
    for (unsigned t = 0; t < count; ++t) require(dest[t] == before[t]);
    return;
  }
  std::size_t offset = 0;
  for (unsigned t = 0; t < count; ++t) {
    const std::size_t halves = dest[t].size();
    for (std::size_t h = 0; h < halves; ++h) {
      valtrea::half in_file;
      std::memcpy(&in_file, payload + 2 * (offset + h), sizeof in_file);
      require(dest[t][placed(specs[t], h)] == in_file);
    }
    offset += halves;
  }
  // Memory and file read alike (the file case was read from memory's bytes).
  if (source_kind >= 5 && (payload[0] & 1)) {
    std::vector<valtrea::half> again[MAX_TENSORS];
    valtrea::TensorSpec copies[MAX_TENSORS];
    for (unsigned t = 0; t < count; ++t) {
      again[t].assign(dest[t].size(), 0);
      copies[t] = specs[t];
      copies[t].dest = again[t].data();
    }
    require(valtrea::read_parameters(valtrea::ParameterSource(file.write(payload, payload_size)), copies, count) ==
            VT_OK);
    for (unsigned t = 0; t < count; ++t) require(again[t] == dest[t]);
  }
}

// --- whole models ---------------------------------------------------------------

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

// The bytes repeated to fill `out` (zeros when there are none), by doubling copies.
void tile_into(const std::uint8_t* data, std::size_t size, unsigned char* out, std::size_t length) {
  if (size == 0 || length == 0) {
    std::memset(out, 0, length);
    return;
  }
  std::size_t filled = size < length ? size : length;
  std::memcpy(out, data, filled);
  while (filled < length) {
    const std::size_t n = filled < length - filled ? filled : length - filled;
    std::memcpy(out + filled, out, n);
    filled += n;
  }
}

std::vector<unsigned char> tiled(const std::uint8_t* data, std::size_t size, std::size_t length) {
  std::vector<unsigned char> out(length, 0);
  tile_into(data, size, out.data(), length);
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
    require(vt_phone_process(static_cast<vt_phone_model*>(model), c, in, phone) == VT_OK);
    out.insert(out.end(), phone, phone + VT_PHONE_CHANNELS);
    vt_phone_context_destroy(c);
  } else if (target == PITCH) {
    vt_pitch_context* c = nullptr;
    require(vt_pitch_context_create(&c) == VT_OK);
    float features[VT_PITCH_FEATURES];
    std::int32_t q = -1;
    require(vt_pitch_process(static_cast<vt_pitch_model*>(model), c, in, &q, features) == VT_OK);
    require(q >= 0 && q < VT_PITCH_BINS);
    out.push_back(static_cast<float>(q));
    out.insert(out.end(), features, features + VT_PITCH_FEATURES);
    vt_pitch_context_destroy(c);
  } else {
    auto* m = static_cast<vt_waveform_model*>(model);
    vt_waveform_context* c = nullptr;
    require(vt_waveform_context_create(vt_waveform_model_form(m), &c) == VT_OK);
    float phone[VT_PHONE_CHANNELS], features[VT_PITCH_FEATURES] = {0.1f, 0.2f, 0.3f, 0.4f},
                                   embedding[VT_SPEAKER_EMBEDDING_CHANNELS], wave[VT_OUT_HOP_LENGTH];
    for (int i = 0; i < VT_PHONE_CHANNELS; ++i) phone[i] = embedding[i] = in[i % VT_IN_HOP_LENGTH];
    require(vt_waveform_process(m, c, phone, 100, features, embedding, wave) == VT_OK);
    out.insert(out.end(), wave, wave + VT_OUT_HOP_LENGTH);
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

void fuzz_voice(const unsigned char* waveform, std::size_t waveform_size, const std::uint8_t* data,
                std::size_t size) {
  // A small phone and pitch model of zeros would not load; the voice is made
  // of exact zero buffers plus the fuzzed waveform and speaker table.
  static const std::vector<unsigned char> phone(VT_PHONE_PARAMETER_BYTES, 0), pitch(VT_PITCH_PARAMETER_BYTES, 0);
  vt_voice* voice = nullptr;
  const std::size_t table = size > 2 ? (size - 2) / 2 : 0;  // the input's tail as the speaker table
  const vt_status s = vt_voice_load_memory(&voice, VT_FORM_KELTOR, phone.data(), phone.size(), pitch.data(),
                                           pitch.size(), waveform, waveform_size, data + 2, table);
  require(is_load_status(s));
  require((s == VT_OK) == (voice != nullptr));
  const bool sizes_fit = waveform_size == VT_KELTOR_WAVEFORM_PARAMETER_BYTES && table % VT_SPEAKER_ROW_BYTES == 0;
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

void fuzz_models(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const unsigned target = (data[0] & 0x0F) % TARGETS;
  const bool tile = (data[0] & 0x80) != 0;
  const std::uint8_t* body = data + 2;
  const std::size_t body_size = size - 2;
  const long delta = static_cast<long>(data[1] & 0x0F) - 8;
  // Buffers near the exact sizes live in one area for the whole run, zero
  // but for what an exact-size input tiles into it: a wrong size is refused
  // before any byte is looked at, so it needs no bytes of its own.
  static std::vector<unsigned char> area(VT_PHONE_PARAMETER_BYTES + 16, 0);
  static std::size_t dirty = 0;
  const std::size_t length = static_cast<std::size_t>(static_cast<long>(exact_size(target)) + delta);
  const unsigned char* bytes = body;
  std::size_t buffer_size = body_size;
  static const unsigned char nothing = 0;
  if (tile) {
    std::memset(area.data(), 0, dirty);
    dirty = delta == 0 ? length : 0;
    if (delta == 0) tile_into(body, body_size, area.data(), length);
    bytes = area.data();
    buffer_size = length;
  } else if (body_size == 0) {
    bytes = &nothing;  // a real pointer and size 0: an empty vector's data() may be null
  }

  if (target == VOICE) {
    fuzz_voice(bytes, buffer_size, data, size);
    return;
  }
  Models& m = models(target);
  if (buffer_size == exact_size(target)) {
    const vt_status s = load(target, m.scratch, bytes, buffer_size);
    require(s == VT_OK || s == VT_ERROR_OUT_OF_MEMORY);
    if (s == VT_OK) probe_hops(target, m.scratch);  // any values, but the hop runs
  } else {
    const vt_status s = load(target, m.loaded, bytes, buffer_size);
    require(s == (buffer_size < exact_size(target) ? VT_ERROR_TOO_SMALL : VT_ERROR_TOO_LARGE));
    require(same_bits(probe_hops(target, m.loaded), m.probe));
  }
}

std::uint32_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 0x70) == 0x70 && fnv1a(data, size) % 64 == 0) {
    fuzz_models(data, size);
  } else {
    fuzz_reader(data, size);
  }
  return 0;
}

// The valtrea voice LV2 plugin: the engine's chain behind one mono audio
// input and output at the host's rate (see signal_path.h for the audio path).
//
// Models. The built-in voice (the trained voices) lies in the bundle's voice/
// folder and is loaded in instantiate(), so hosts without state or worker
// (lv2apply, PipeWire 0.3) work out of the box; VALTREA_LV2_MODEL names
// another model directory for such hosts. Hosts with the worker choose one
// through the `model` parameter (patch:Set of an atom:Path on the control
// port): it is loaded on the worker thread and handed to the audio thread
// whole, in work_response(); the old voice goes back to the worker to be
// freed. State save and restore remember the directory. A model that fails
// to load leaves the current voice playing and says why in the host's log
// (standard error without one). A model whose voice speaks late (its
// manifest's `delay_hops`) adds that delay to the reported latency and to
// the dry signal's. Input the signal path had to bring into the engine's
// range (NaN, infinities, samples beyond VT_INPUT_LIMIT: a fault upstream)
// is said once in the log, by the worker (or at cleanup without one).
//
// Real time. run() and connect_port() do no allocation, locking, file or log
// work; run() flushes denormals for its duration.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <valtrea/valtrea.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "loaded_voice.h"
#include "signal_path.h"

namespace valtrea::lv2 {
namespace {

constexpr const char* PLUGIN_URI = "urn:valtrea:voice";
constexpr const char* MODEL_URI = "urn:valtrea:voice#model";
constexpr const char* BUILT_IN_VOICE = "voice";  // folder inside the bundle
constexpr const char* MODEL_ENV = "VALTREA_LV2_MODEL";

enum Port : std::uint32_t {
  PORT_IN = 0,
  PORT_OUT = 1,
  PORT_CONTROL = 2,
  PORT_NOTIFY = 3,
  PORT_SPEAKER = 4,
  PORT_PITCH_SHIFT = 5,
  PORT_MIX = 6,
  PORT_ENABLED = 7,
  PORT_LATENCY = 8,
};

constexpr float MAX_SEMITONES = 24.0f;
constexpr int BINS_PER_SEMITONE = VT_PITCH_BINS_PER_OCTAVE / 12;

struct Uris {
  LV2_URID atom_path, atom_urid, atom_resource, atom_object;
  LV2_URID patch_get, patch_set, patch_property, patch_value;
  LV2_URID model;
};

// Worker messages. A load request carries the path inline (the host copies
// the message into its own ring); the others carry one pointer.
enum class MessageKind : std::uint32_t { LOAD, FREE, LOADED, REPLACED_INPUT };
struct PointerMessage {
  MessageKind kind;
  LoadedVoice* voice;
};
constexpr std::uint32_t MAX_PATH_BYTES = 4096;

struct Plugin {
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Logger logger{};
  Uris uris{};
  LV2_Atom_Forge forge{};

  const float* in = nullptr;
  float* out = nullptr;
  const LV2_Atom_Sequence* control = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  const float* speaker = nullptr;
  const float* pitch_shift = nullptr;
  const float* mix = nullptr;
  const float* enabled = nullptr;
  float* latency = nullptr;

  SignalPath path;
  LoadedVoice* voice = nullptr;
  // Replaced voices the worker's full queue could not take yet (see retire()).
  LoadedVoice* retired = nullptr;
  std::string built_in;  // the bundle's voice folder

  int speaker_row = -1;  // what the stream was last told
  int shift_bins = INT_MIN;
  bool was_enabled = true;
  bool announce_model = false;  // send the model path on the notify port
  bool told_replaced = false;   // the log has said that input was replaced
};

void report(Plugin* self, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void report(Plugin* self, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (self != nullptr && self->logger.log != nullptr) {
    lv2_log_vprintf(&self->logger, self->logger.Error, fmt, args);
  } else {
    std::fputs("valtrea.lv2: ", stderr);
    std::vfprintf(stderr, fmt, args);
  }
  va_end(args);
}

const void* feature(const LV2_Feature* const* features, const char* uri) {
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, uri) == 0) return features[i]->data;
  }
  return nullptr;
}

// Puts `loaded` in place of the current voice and returns the old one. Only
// on the audio thread, or when run() cannot be running.
LoadedVoice* install(Plugin* self, LoadedVoice* loaded) {
  LoadedVoice* old = self->voice;
  self->voice = loaded;
  self->path.set_stream(loaded->stream);
  // A voice that speaks late moves the dry signal and the reported latency
  // with it; the latency port shows the new value from this run() on.
  self->path.set_voice_delay(loaded->delay_hops);
  vt_stream_reset(loaded->stream);
  self->speaker_row = -1;  // apply the controls to the new stream
  self->shift_bins = INT_MIN;
  self->announce_model = true;
  return old;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle_path,
                       const LV2_Feature* const* features) {
  auto* self = new (std::nothrow) Plugin;
  if (self == nullptr) return nullptr;
  self->map = static_cast<LV2_URID_Map*>(const_cast<void*>(feature(features, LV2_URID__map)));
  self->schedule = static_cast<LV2_Worker_Schedule*>(const_cast<void*>(feature(features, LV2_WORKER__schedule)));
  lv2_log_logger_init(&self->logger, self->map,
                      static_cast<LV2_Log_Log*>(const_cast<void*>(feature(features, LV2_LOG__log))));
  if (self->map != nullptr) {
    LV2_URID_Map* m = self->map;
    Uris& u = self->uris;
    u.atom_path = m->map(m->handle, LV2_ATOM__Path);
    u.atom_urid = m->map(m->handle, LV2_ATOM__URID);
    u.atom_resource = m->map(m->handle, LV2_ATOM__Resource);
    u.atom_object = m->map(m->handle, LV2_ATOM__Object);
    u.patch_get = m->map(m->handle, LV2_PATCH__Get);
    u.patch_set = m->map(m->handle, LV2_PATCH__Set);
    u.patch_property = m->map(m->handle, LV2_PATCH__property);
    u.patch_value = m->map(m->handle, LV2_PATCH__value);
    u.model = m->map(m->handle, MODEL_URI);
    lv2_atom_forge_init(&self->forge, m);
  }
  if (!vt_cpu_supported()) {
    report(self, "this processor lacks AVX, FMA or F16C, which the engine needs\n");
    delete self;
    return nullptr;
  }
  if (!self->path.create(rate)) {
    report(self, "unsupported sample rate %.0f Hz (%.0f to %.0f Hz work)\n", rate, SignalPath::MIN_RATE,
           SignalPath::MAX_RATE);
    delete self;
    return nullptr;
  }
  try {
    self->built_in = bundle_path;
    if (self->built_in.empty() || self->built_in.back() != '/') self->built_in += '/';
    self->built_in += BUILT_IN_VOICE;
  } catch (...) {
    delete self;
    return nullptr;
  }
  std::string error;
  LoadedVoice* loaded = nullptr;
  const char* chosen = std::getenv(MODEL_ENV);
  if (chosen != nullptr && chosen[0] != '\0') {
    loaded = load_voice(chosen, error);
    if (loaded == nullptr) report(self, "%s; using the built-in voice\n", error.c_str());
  }
  if (loaded == nullptr) {
    loaded = load_voice(self->built_in, error);
    if (loaded != nullptr) loaded->location.clear();
  }
  if (loaded == nullptr) {
    report(self, "cannot load the built-in voice: %s\n", error.c_str());
    delete self;
    return nullptr;
  }
  install(self, loaded);
  return self;
}

void connect_port(LV2_Handle instance, std::uint32_t port, void* data) {
  auto* self = static_cast<Plugin*>(instance);
  switch (port) {
    case PORT_IN: self->in = static_cast<const float*>(data); break;
    case PORT_OUT: self->out = static_cast<float*>(data); break;
    case PORT_CONTROL: self->control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case PORT_NOTIFY: self->notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case PORT_SPEAKER: self->speaker = static_cast<const float*>(data); break;
    case PORT_PITCH_SHIFT: self->pitch_shift = static_cast<const float*>(data); break;
    case PORT_MIX: self->mix = static_cast<const float*>(data); break;
    case PORT_ENABLED: self->enabled = static_cast<const float*>(data); break;
    case PORT_LATENCY: self->latency = static_cast<float*>(data); break;
    default: break;
  }
}

void activate(LV2_Handle instance) {
  auto* self = static_cast<Plugin*>(instance);
  self->path.restart();
  self->was_enabled = true;
}

// Flush-to-zero and denormals-are-zero for the scope of one run(): denormal
// numbers in the filters and the engine's decaying states would otherwise
// cost up to a hundred times the time of normal ones.
class DenormalsFlushed {
 public:
  DenormalsFlushed() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~DenormalsFlushed() { _mm_setcsr(saved_); }
  DenormalsFlushed(const DenormalsFlushed&) = delete;
  DenormalsFlushed& operator=(const DenormalsFlushed&) = delete;

 private:
  unsigned saved_;
};

void handle_control(Plugin* self) {
  if (self->control == nullptr || self->map == nullptr) return;
  const Uris& u = self->uris;
  LV2_ATOM_SEQUENCE_FOREACH(self->control, ev) {
    if (ev->body.type != u.atom_object && ev->body.type != u.atom_resource) continue;
    const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
    if (obj->body.otype == u.patch_get) {
      self->announce_model = true;
    } else if (obj->body.otype == u.patch_set) {
      const LV2_Atom* property = nullptr;
      const LV2_Atom* value = nullptr;
      lv2_atom_object_get(obj, u.patch_property, &property, u.patch_value, &value, 0);
      if (property == nullptr || property->type != u.atom_urid ||
          reinterpret_cast<const LV2_Atom_URID*>(property)->body != u.model || value == nullptr ||
          value->type != u.atom_path || self->schedule == nullptr) {
        continue;
      }
      // The worker reports what is wrong with the path, not run().
      const std::uint32_t size = std::min(value->size, MAX_PATH_BYTES);
      char message[sizeof(MessageKind) + MAX_PATH_BYTES];
      const MessageKind kind = MessageKind::LOAD;
      std::memcpy(message, &kind, sizeof kind);
      std::memcpy(message + sizeof kind, LV2_ATOM_BODY_CONST(value), size);
      self->schedule->schedule_work(self->schedule->handle, static_cast<std::uint32_t>(sizeof kind + size), message);
    }
  }
}

void write_notify(Plugin* self) {
  if (self->notify == nullptr) return;
  const std::uint32_t capacity = self->notify->atom.size;
  if (self->map == nullptr) {
    return;
  }
  lv2_atom_forge_set_buffer(&self->forge, reinterpret_cast<std::uint8_t*>(self->notify), capacity);
  LV2_Atom_Forge_Frame seq;
  lv2_atom_forge_sequence_head(&self->forge, &seq, 0);
  if (self->announce_model) {
    self->announce_model = false;
    const std::string& where = self->voice->location.empty() ? self->built_in : self->voice->location;
    const Uris& u = self->uris;
    LV2_Atom_Forge_Frame obj;
    lv2_atom_forge_frame_time(&self->forge, 0);
    lv2_atom_forge_object(&self->forge, &obj, 0, u.patch_set);
    lv2_atom_forge_key(&self->forge, u.patch_property);
    lv2_atom_forge_urid(&self->forge, u.model);
    lv2_atom_forge_key(&self->forge, u.patch_value);
    lv2_atom_forge_path(&self->forge, where.c_str(), static_cast<std::uint32_t>(where.size()));
    lv2_atom_forge_pop(&self->forge, &obj);
  }
  lv2_atom_forge_pop(&self->forge, &seq);
}

void apply_controls(Plugin* self) {
  const int speakers = self->voice->speakers;
  int row = 0;
  if (speakers > 0 && self->speaker != nullptr && std::isfinite(*self->speaker)) {
    row = static_cast<int>(std::lround(std::clamp(*self->speaker, 0.0f, static_cast<float>(speakers - 1))));
  }
  if (row != self->speaker_row && speakers > 0) {
    vt_stream_set_speaker_index(self->voice->stream, row);
    self->speaker_row = row;
  }
  float semitones = 0.0f;
  if (self->pitch_shift != nullptr && std::isfinite(*self->pitch_shift)) {
    semitones = std::clamp(*self->pitch_shift, -MAX_SEMITONES, MAX_SEMITONES);
  }
  const int bins = static_cast<int>(std::floor(semitones * BINS_PER_SEMITONE + 0.5f));
  if (bins != self->shift_bins) {
    vt_stream_set_pitch_shift(self->voice->stream, bins);
    self->shift_bins = bins;
  }
}

// Hands a replaced voice to the worker to be freed (freeing takes time and
// the allocator's lock); if the worker's queue is full, tries again next run().
// Returns false when the queue is full.
bool schedule_free(Plugin* self, LoadedVoice* old) {
  const PointerMessage message{MessageKind::FREE, old};
  return self->schedule->schedule_work(self->schedule->handle, sizeof message, &message) == LV2_WORKER_SUCCESS;
}

void retire(Plugin* self, LoadedVoice* old) {
  if (old == nullptr || schedule_free(self, old)) return;
  old->next_retired = self->retired;
  self->retired = old;
}

void retry_retired(Plugin* self) {
  for (LoadedVoice** link = &self->retired; *link != nullptr;) {
    LoadedVoice* voice = *link;
    if (schedule_free(self, voice)) {
      *link = voice->next_retired;
    } else {
      link = &voice->next_retired;
    }
  }
}

void report_replaced(Plugin* self) {
  report(self,
         "the input holds samples that are NaN, infinite or outside -%.0f .. %.0f (a fault upstream); "
         "they are converted as silence (NaN, infinite) or held at the limit\n",
         static_cast<double>(VT_INPUT_LIMIT), static_cast<double>(VT_INPUT_LIMIT));
}

// Once per instance, on the worker's thread: run() may not log.
void tell_replaced(Plugin* self) {
  if (self->told_replaced || self->path.replaced_samples() == 0 || self->schedule == nullptr) return;
  const MessageKind kind = MessageKind::REPLACED_INPUT;
  if (self->schedule->schedule_work(self->schedule->handle, sizeof kind, &kind) == LV2_WORKER_SUCCESS) {
    self->told_replaced = true;
  }
}

void run(LV2_Handle instance, std::uint32_t frames) {
  auto* self = static_cast<Plugin*>(instance);
  DenormalsFlushed flushed;
  if (self->schedule != nullptr) retry_retired(self);
  handle_control(self);
  apply_controls(self);
  const bool enabled = self->enabled == nullptr || !(*self->enabled <= 0.5f);
  if (enabled && !self->was_enabled) self->path.restart_wet();
  self->was_enabled = enabled;
  float mix = 1.0f;
  if (self->mix != nullptr && std::isfinite(*self->mix)) mix = std::clamp(*self->mix, 0.0f, 1.0f);
  if (self->in != nullptr && self->out != nullptr) {
    self->path.process(self->in, self->out, frames, enabled, mix);
  }
  if (self->latency != nullptr) *self->latency = static_cast<float>(self->path.latency());
  write_notify(self);
  tell_replaced(self);
}

void cleanup(LV2_Handle instance) {
  auto* self = static_cast<Plugin*>(instance);
  if (!self->told_replaced && self->path.replaced_samples() > 0) report_replaced(self);
  while (self->retired != nullptr) {
    LoadedVoice* old = self->retired;
    self->retired = old->next_retired;
    destroy_voice(old);
  }
  destroy_voice(self->voice);
  delete self;
}

// --- worker -------------------------------------------------------------------

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       std::uint32_t size, const void* data) {
  auto* self = static_cast<Plugin*>(instance);
  if (size < sizeof(MessageKind)) return LV2_WORKER_ERR_UNKNOWN;
  MessageKind kind;
  std::memcpy(&kind, data, sizeof kind);
  if (kind == MessageKind::FREE && size == sizeof(PointerMessage)) {
    PointerMessage message;
    std::memcpy(&message, data, sizeof message);
    destroy_voice(message.voice);
    return LV2_WORKER_SUCCESS;
  }
  if (kind == MessageKind::REPLACED_INPUT) {
    report_replaced(self);
    return LV2_WORKER_SUCCESS;
  }
  if (kind != MessageKind::LOAD) return LV2_WORKER_ERR_UNKNOWN;
  const char* text = static_cast<const char*>(data) + sizeof kind;
  const std::size_t length = strnlen(text, size - sizeof kind);
  std::string error;
  LoadedVoice* loaded = nullptr;
  if (length == size - sizeof kind && length == MAX_PATH_BYTES) {
    error = "the model path is longer than 4096 bytes";
  } else if (length == 0) {
    error = "the model path is empty";
  } else {
    loaded = load_voice(std::string(text, length), error);
  }
  if (loaded == nullptr) {
    report(self, "%s; the current voice keeps playing\n", error.c_str());
    return LV2_WORKER_ERR_UNKNOWN;
  }
  const PointerMessage reply{MessageKind::LOADED, loaded};
  if (respond(handle, sizeof reply, &reply) != LV2_WORKER_SUCCESS) {
    destroy_voice(loaded);
    return LV2_WORKER_ERR_NO_SPACE;
  }
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status work_response(LV2_Handle instance, std::uint32_t size, const void* data) {
  auto* self = static_cast<Plugin*>(instance);
  if (size != sizeof(PointerMessage)) return LV2_WORKER_ERR_UNKNOWN;
  PointerMessage message;
  std::memcpy(&message, data, sizeof message);
  if (message.kind != MessageKind::LOADED) return LV2_WORKER_ERR_UNKNOWN;
  retire(self, install(self, message.voice));
  return LV2_WORKER_SUCCESS;
}

// --- state --------------------------------------------------------------------

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle,
                      std::uint32_t, const LV2_Feature* const* features) {
  auto* self = static_cast<Plugin*>(instance);
  if (self->map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  if (self->voice->location.empty()) return LV2_STATE_SUCCESS;  // the built-in voice: nothing to remember
  const auto* map_path = static_cast<const LV2_State_Map_Path*>(feature(features, LV2_STATE__mapPath));
  const auto* free_path = static_cast<const LV2_State_Free_Path*>(feature(features, LV2_STATE__freePath));
  const char* where = self->voice->location.c_str();
  char* abstract = map_path != nullptr ? map_path->abstract_path(map_path->handle, where) : nullptr;
  const char* stored = abstract != nullptr ? abstract : where;
  const LV2_State_Status status = store(handle, self->uris.model, stored, std::strlen(stored) + 1,
                                        self->uris.atom_path, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
  if (abstract != nullptr) {
    if (free_path != nullptr) {
      free_path->free_path(free_path->handle, abstract);
    } else {
      std::free(abstract);
    }
  }
  return status;
}

LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         std::uint32_t, const LV2_Feature* const* features) {
  auto* self = static_cast<Plugin*>(instance);
  if (self->map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  std::size_t size = 0;
  std::uint32_t type = 0, flags = 0;
  const void* value = retrieve(handle, self->uris.model, &size, &type, &flags);
  std::string location;
  if (value != nullptr) {
    if (type != self->uris.atom_path || size == 0) {
      report(self, "the saved model is not a path; the current voice keeps playing\n");
      return LV2_STATE_ERR_BAD_TYPE;
    }
    const auto* map_path = static_cast<const LV2_State_Map_Path*>(feature(features, LV2_STATE__mapPath));
    const auto* free_path = static_cast<const LV2_State_Free_Path*>(feature(features, LV2_STATE__freePath));
    const std::string stored(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    char* absolute = map_path != nullptr ? map_path->absolute_path(map_path->handle, stored.c_str()) : nullptr;
    location = absolute != nullptr ? absolute : stored;
    if (absolute != nullptr) {
      if (free_path != nullptr) {
        free_path->free_path(free_path->handle, absolute);
      } else {
        std::free(absolute);
      }
    }
  }
  const std::string& current = self->voice->location;
  if (location == current) return LV2_STATE_SUCCESS;
  // Restore never runs alongside run() (the plugin does not claim
  // thread-safe restore), so the voice is loaded here and swapped directly.
  std::string error;
  LoadedVoice* loaded = load_voice(location.empty() ? self->built_in : location, error);
  if (loaded == nullptr) {
    report(self, "%s; the current voice keeps playing\n", error.c_str());
    return LV2_STATE_ERR_UNKNOWN;
  }
  loaded->location = location;
  destroy_voice(install(self, loaded));
  return LV2_STATE_SUCCESS;
}

const void* extension_data(const char* uri) {
  static const LV2_Worker_Interface worker = {work, work_response, nullptr};
  static const LV2_State_Interface state = {save, restore};
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

const LV2_Descriptor descriptor = {PLUGIN_URI, instantiate, connect_port, activate, run, nullptr, cleanup,
                                   extension_data};

}  // namespace
}  // namespace valtrea::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &valtrea::lv2::descriptor : nullptr;
}

// A small LV2 host for the plugin's tests and its cost measurement: runs a
// WAV file through one plugin instance at a fixed or random block size, with
// URID map, log, a worker, LV2 state save and restore and atom messages on
// the control port, and counts what the plugin does inside run() that a
// real-time thread must not do (memory allocation, mutex locks).
//
//   lv2host URI IN.wav OUT.wav [options]
//     --block N             frames per run() (default 512); --random-blocks SEED: 1..8192
//     --set SYMBOL=VALUE    an input control port
//     --set-at FRAME SYMBOL=VALUE   change a control port when FRAME is reached
//     --model-at FRAME PATH send patch:Set model=PATH on the control port at FRAME
//     --restore FILE        restore state from FILE (Turtle, as --save writes) after instantiate
//     --save FILE           save state into FILE at the end
//     --no-features         offer no feature at all (as lv2apply does)
//     --full-queue-on-swap N   the worker's queue is full during the first N
//                           voice swaps (work_response() calls), as with a busy worker
//
// Prints one JSON object: latency (after the first and the last run()), frames, allocations and locks inside run()
// and work_response(), seconds spent in run(), log messages, the last model
// path the plugin announced, and the heap bytes still held after the
// instance is freed that were not held before it was made.
#include <dlfcn.h>
#include <lilv/lilv.h>
#include <malloc.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <pthread.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

// --- what run() must not do -------------------------------------------------

extern "C" {
// The C library's own allocator entry points, declared here because the hooks below replace the
// public names. A hook that called malloc() itself would recurse into itself without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
// Thread-local, so that allocations made by other threads while run() is going on are not charged
// to the audio thread.
thread_local bool armed = false;
std::uint64_t allocations = 0;  // only counted on the armed (audio) thread
std::uint64_t locks = 0;
// Allocations during instantiate(): shows that the counter sees the plugin's.
bool counting_setup = false;
std::uint64_t setup_allocations = 0;
// Bytes the heap hands out minus what comes back (usable sizes), all threads:
// what an instance keeps after it is freed is a leak.
std::atomic<long long> live_bytes{0};

// Adds the block's usable size, not the requested one, because free() is given no size and can
// only ask the heap. A request for 20 bytes may count as 24, and the same 24 comes off on release.
// A failed allocation (null) counts nothing.
inline void* note_result(void* p) {
  if (p != nullptr) live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
// Must run before the block goes back to the heap, since malloc_usable_size() reads the block's
// own bookkeeping.
inline void note_release(void* p) {
  if (p != nullptr) live_bytes -= static_cast<long long>(malloc_usable_size(p));
}

// Called by every hook, free() included, so the counters hold heap operations rather than just new
// blocks: one malloc() and its free() inside run() count as 2.
inline void note_allocation() {
  if (armed) ++allocations;
  if (counting_setup) ++setup_allocations;
}
}  // namespace

// The hooks must be exported from the executable (the build hides symbols by
// default) so that they take the place of the C library's in every module.
#define HOOK __attribute__((visibility("default")))

extern "C" {
HOOK void* malloc(std::size_t n) {
  note_allocation();
  return note_result(__libc_malloc(n));
}
HOOK void* calloc(std::size_t a, std::size_t b) {
  note_allocation();
  return note_result(__libc_calloc(a, b));
}
HOOK void* realloc(void* p, std::size_t n) {
  note_allocation();
  // The old size has to be read first, because the block may be gone once the call returns.
  const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  // When growing fails, the old block is still alive and the balance must stay as it is. With n ==
  // 0 a null result means that the block was released, so its size is taken off and
  // note_result(nullptr) adds nothing.
  if (q != nullptr || n == 0) {
    live_bytes -= before;
    note_result(q);
  }
  return q;
}
HOOK void free(void* p) {
  // free(nullptr) does no heap work and is not counted.
  if (p != nullptr) note_allocation();
  note_release(p);
  __libc_free(p);
}
HOOK void* memalign(std::size_t a, std::size_t n) {
  note_allocation();
  return note_result(__libc_memalign(a, n));
}
HOOK void* aligned_alloc(std::size_t a, std::size_t n) {
  note_allocation();
  return note_result(__libc_memalign(a, n));
}
HOOK int posix_memalign(void** out, std::size_t a, std::size_t n) {
  note_allocation();
  void* p = note_result(__libc_memalign(a, n));
  // The error is returned rather than set in errno, and *out stays untouched on failure, as POSIX
  // callers expect.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
HOOK int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  // RTLD_NEXT finds the next definition after this executable's, which is the real function;
  // looking up the plain name would find this hook again. Being static, the pointer is looked up
  // on the first call only.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (armed) ++locks;
  return real(m);
}
}

namespace {

// Marks the current thread as real-time for one scope. It does not nest: the destructor clears the
// flag whatever it was before, so an inner guard would end the outer one's counting.
struct Armed {
  Armed() { armed = true; }
  ~Armed() { armed = false; }
};

// --- URID map ------------------------------------------------------------------

std::vector<std::string> uris;

// An id is the position in uris plus one, because LV2 reserves 0 for "no URID". The first URI gets
// 1, the second 2, and asking for the first again gives 1. Entries must never be removed or
// reordered, or ids already handed out would change their meaning.
LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  uris.emplace_back(uri);
  return static_cast<LV2_URID>(uris.size());
}

// The inverse of map_uri(): 0 and ids not yet given out yield null.
const char* unmap_uri(LV2_URID_Unmap_Handle, LV2_URID urid) {
  return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

// --- log -----------------------------------------------------------------------

std::vector<std::string> messages;

// Text beyond 2047 characters is cut, though the return value is the full length that vsnprintf()
// reports. The stored copy uses the heap, so a message logged inside run() can raise the
// allocation count as well.
int log_vprintf(LV2_Log_Handle, LV2_URID, const char* fmt, va_list args) {
  char text[2048];
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  messages.push_back(line);
  std::fprintf(stderr, "plugin: %s\n", line.c_str());
  return n;
}

int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = log_vprintf(handle, type, fmt, args);
  va_end(args);
  return n;
}

// --- worker: a fixed ring filled during run(), served between runs --------------

struct Ring {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 << 16);
  std::size_t used = 0;
  // Stores a record whole or not at all. On an empty ring a 12-byte message moves used from 0 to
  // 16; one that does not fit returns false and leaves the ring as it was.
  bool put(std::uint32_t size, const void* data) {
    if (used + sizeof size + size > bytes.size()) return false;
    std::memcpy(bytes.data() + used, &size, sizeof size);
    std::memcpy(bytes.data() + used + sizeof size, data, size);
    used += sizeof size + size;
    return true;
  }
};

Ring requests, replies;
long full_queue_swaps = 0;  // --full-queue-on-swap: swaps still to see a full queue
// True only while work_response() is being called, so that the simulated full queue hits requests
// made from there and leaves those made in run() alone.
bool in_swap = false;

// The plugin's way to ask for work. The request is only stored here; main() passes it to work()
// once run() has returned.
LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle, std::uint32_t size, const void* data) {
  if (in_swap && full_queue_swaps > 0) return LV2_WORKER_ERR_NO_SPACE;
  return requests.put(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// Given to work() as its reply function. Replies wait in their own ring until main() hands them to
// work_response().
LV2_Worker_Status respond(LV2_Worker_Respond_Handle, std::uint32_t size, const void* data) {
  return replies.put(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// Copies the records out and empties the ring before the first callback, so a callback may put new
// records into the same ring; those wait for the next drain(). The copy allocates, which is why
// callers arm the counter inside the callback and not around this call.
template <typename F>
void drain(Ring& ring, F&& each) {
  std::vector<std::uint8_t> taken(ring.bytes.begin(), ring.bytes.begin() + static_cast<long>(ring.used));
  ring.used = 0;
  for (std::size_t at = 0; at < taken.size();) {
    std::uint32_t size = 0;
    // Copied rather than read through a pointer, because a record can start at any byte offset,
    // depending on the sizes before it.
    std::memcpy(&size, taken.data() + at, sizeof size);
    each(size, taken.data() + at + sizeof size);
    at += sizeof size + size;
  }
}

// --- state port values ---------------------------------------------------------

struct Ports {
  std::map<std::string, float> controls;  // by symbol
  std::vector<float> values;              // by index
};

// Lilv calls this for port values while saving state. Only input controls are in the map; for
// other symbols it returns null and leaves size and type unset.
const void* get_port_value(const char* symbol, void* user, std::uint32_t* size, std::uint32_t* type) {
  auto* ports = static_cast<Ports*>(user);
  static LV2_URID float_type = 0;
  float_type = map_uri(nullptr, LV2_ATOM__Float);
  auto it = ports->controls.find(symbol);
  if (it == ports->controls.end()) return nullptr;
  *size = sizeof(float);
  *type = float_type;
  return &it->second;
}

// The counterpart for restoring. Symbols that are not input controls, and values that are not the
// size of a float, are ignored. The write reaches the plugin through the connected address.
void set_port_value(const char* symbol, void* user, const void* value, std::uint32_t size, std::uint32_t) {
  auto* ports = static_cast<Ports*>(user);
  if (size == sizeof(float) && ports->controls.count(symbol)) std::memcpy(&ports->controls[symbol], value, size);
}

void usage() {
  std::fprintf(stderr, "usage: lv2host URI IN.wav OUT.wav [--block N | --random-blocks SEED] [--set SYM=V]...\n");
  std::exit(2);
}

// Splits at the first '=', so "gain=0.5" gives {"gain", 0.5}. Text that is not a number gives 0,
// as strtof() does.
std::pair<std::string, float> assignment(const char* text) {
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) usage();
  return {std::string(text, eq), std::strtof(eq + 1, nullptr)};
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Control characters become spaces, so a line break within a log message cannot break the
    // JSON. The cast keeps bytes from 0x80 up, which may be negative as char, from being caught
    // here.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Exit status: 1 for a file or plugin that cannot be used, 2 for bad arguments, 3 when the plugin
// refuses to instantiate, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 4) usage();
  const char* uri = argv[1];
  const char* in_path = argv[2];
  const char* out_path = argv[3];
  std::uint32_t block = 512;
  long random_seed = -1;
  std::vector<std::pair<std::string, float>> sets;
  std::vector<std::pair<long, std::pair<std::string, float>>> timed_sets;
  std::vector<std::pair<long, std::string>> models;
  std::string restore_file, save_file;
  bool no_features = false;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // usage() exits, so a missing value never returns from here.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--block") {
      block = static_cast<std::uint32_t>(std::strtoul(next(), nullptr, 10));
    } else if (a == "--random-blocks") {
      random_seed = std::strtol(next(), nullptr, 10);
    } else if (a == "--set") {
      sets.push_back(assignment(next()));
    } else if (a == "--set-at") {
      const long frame = std::strtol(next(), nullptr, 10);
      timed_sets.emplace_back(frame, assignment(next()));
    } else if (a == "--model-at") {
      const long frame = std::strtol(next(), nullptr, 10);
      models.emplace_back(frame, next());
    } else if (a == "--restore") {
      restore_file = next();
    } else if (a == "--save") {
      save_file = next();
    } else if (a == "--no-features") {
      no_features = true;
    } else if (a == "--full-queue-on-swap") {
      full_queue_swaps = std::strtol(next(), nullptr, 10);
    } else {
      usage();
    }
  }
  // The upper limit is the length of the audio buffers made below. Text that is not a number
  // parses as 0 and is rejected here too.
  if (block < 1 || block > 8192) usage();

  SF_INFO info{};
  SNDFILE* in_file = sf_open(in_path, SFM_READ, &info);
  if (in_file == nullptr || info.channels != 1) {
    std::fprintf(stderr, "lv2host: cannot read a mono file from %s\n", in_path);
    return 1;
  }
  std::vector<float> input(static_cast<std::size_t>(info.frames));
  sf_readf_float(in_file, input.data(), info.frames);
  sf_close(in_file);
  const double rate = info.samplerate;

  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  LilvNode* uri_node = lilv_new_uri(world, uri);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri_node);
  if (plugin == nullptr) {
    std::fprintf(stderr, "lv2host: no plugin %s on LV2_PATH\n", uri);
    return 1;
  }

  LV2_URID_Map map{nullptr, map_uri};
  LV2_URID_Unmap unmap{nullptr, unmap_uri};
  LV2_Log_Log log{nullptr, log_printf, log_vprintf};
  LV2_Worker_Schedule schedule{nullptr, schedule_work};
  const LV2_Feature map_feature{LV2_URID__map, &map};
  const LV2_Feature unmap_feature{LV2_URID__unmap, &unmap};
  const LV2_Feature log_feature{LV2_LOG__log, &log};
  const LV2_Feature schedule_feature{LV2_WORKER__schedule, &schedule};
  // LV2 feature lists end with a null pointer; with --no-features the plugin gets a list that
  // holds nothing but this end mark.
  const LV2_Feature* all_features[] = {&map_feature, &unmap_feature, &log_feature, &schedule_feature, nullptr};
  const LV2_Feature* no_feature[] = {nullptr};
  const LV2_Feature* const* features = no_features ? no_feature : all_features;

  const long long live_before = live_bytes;
  counting_setup = true;
  LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, features);
  counting_setup = false;
  if (instance == nullptr) {
    std::printf("{\"instantiated\": false, \"log\": [");
    for (std::size_t i = 0; i < messages.size(); ++i) std::printf("%s%s", i ? ", " : "", json_string(messages[i]).c_str());
    std::printf("]}\n");
    return 3;
  }
  // Without features the plugin has no schedule to call, so the worker interface is not asked for
  // and all the worker steps below are skipped.
  const auto* worker = no_features ? nullptr
                                   : static_cast<const LV2_Worker_Interface*>(
                                         lilv_instance_get_extension_data(instance, LV2_WORKER__interface));

  // Ports: defaults, then the command line.
  const std::uint32_t n_ports = lilv_plugin_get_num_ports(plugin);
  Ports ports;
  ports.values.assign(n_ports, 0.0f);
  std::vector<float> defaults(n_ports), mins(n_ports), maxs(n_ports);
  lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
  LilvNode* audio_class = lilv_new_uri(world, LV2_CORE__AudioPort);
  LilvNode* control_class = lilv_new_uri(world, LV2_CORE__ControlPort);
  LilvNode* atom_class = lilv_new_uri(world, LV2_ATOM__AtomPort);
  LilvNode* input_class = lilv_new_uri(world, LV2_CORE__InputPort);
  std::map<std::string, std::uint32_t> index_of;
  // UINT32_MAX stands for a port the plugin does not have.
  std::uint32_t audio_in = UINT32_MAX, audio_out = UINT32_MAX, atom_in = UINT32_MAX, atom_out = UINT32_MAX;
  std::uint32_t latency_port = UINT32_MAX;
  if (!lilv_plugin_has_latency(plugin)) latency_port = UINT32_MAX;
  else latency_port = lilv_plugin_get_latency_port_index(plugin);
  for (std::uint32_t p = 0; p < n_ports; ++p) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
    const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    index_of[symbol] = p;
    const bool is_input = lilv_port_is_a(plugin, port, input_class);
    if (lilv_port_is_a(plugin, port, audio_class)) {
      (is_input ? audio_in : audio_out) = p;
    } else if (lilv_port_is_a(plugin, port, atom_class)) {
      (is_input ? atom_in : atom_out) = p;
    } else if (lilv_port_is_a(plugin, port, control_class)) {
      // Lilv reports NaN for a port without a default; such a port starts at 0.
      ports.values[p] = std::isnan(defaults[p]) ? 0.0f : defaults[p];
      if (is_input) ports.controls[symbol] = ports.values[p];
    }
  }
  for (const auto& [symbol, value] : sets) {
    if (!ports.controls.count(symbol)) {
      std::fprintf(stderr, "lv2host: no input control port '%s'\n", symbol.c_str());
      return 2;
    }
    ports.controls[symbol] = value;
  }

  // Comes after --set, so a value held in the state file wins over one from the command line. A
  // --set-at change is applied later still and overrides both.
  if (!restore_file.empty()) {
    LilvState* state = lilv_state_new_from_file(world, &map, nullptr, restore_file.c_str());
    if (state == nullptr) {
      std::fprintf(stderr, "lv2host: cannot read state %s\n", restore_file.c_str());
      return 1;
    }
    lilv_state_restore(state, instance, set_port_value, &ports, 0, features);
    lilv_state_free(state);
  }

  std::vector<float> audio_in_buffer(8192), audio_out_buffer(8192);
  std::vector<std::uint8_t> control_buffer(8192 + 4096), notify_buffer(8192);
  auto* control_seq = reinterpret_cast<LV2_Atom_Sequence*>(control_buffer.data());
  auto* notify_seq = reinterpret_cast<LV2_Atom_Sequence*>(notify_buffer.data());
  // Input controls point into the map, while other ports such as the latency output point into
  // values by index. Audio and atom ports need buffers and are connected separately.
  for (const auto& [symbol, p] : index_of) {
    if (ports.controls.count(symbol)) lilv_instance_connect_port(instance, p, &ports.controls[symbol]);
    else if (p != audio_in && p != audio_out && p != atom_in && p != atom_out)
      lilv_instance_connect_port(instance, p, &ports.values[p]);
  }
  lilv_instance_connect_port(instance, audio_in, audio_in_buffer.data());
  lilv_instance_connect_port(instance, audio_out, audio_out_buffer.data());
  if (!no_features) {
    if (atom_in != UINT32_MAX) lilv_instance_connect_port(instance, atom_in, control_seq);
    if (atom_out != UINT32_MAX) lilv_instance_connect_port(instance, atom_out, notify_seq);
  }

  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, &map);
  // Mapped through the same table the plugin uses, so ids in its messages can be compared directly
  // with these.
  const LV2_URID model_urid = map_uri(nullptr, "urn:valtrea:voice#model");
  const LV2_URID patch_set = map_uri(nullptr, LV2_PATCH__Set);
  const LV2_URID patch_property = map_uri(nullptr, LV2_PATCH__property);
  const LV2_URID patch_value = map_uri(nullptr, LV2_PATCH__value);
  std::string announced;

  lilv_instance_activate(instance);
  // The same seed gives the same sequence of block sizes, so a run can be repeated. A negative
  // seed means fixed blocks.
  std::mt19937 rng(static_cast<std::uint32_t>(random_seed < 0 ? 0 : random_seed));
  std::uniform_int_distribution<std::uint32_t> sizes(1, 8192);
  std::vector<float> output(input.size());
  double run_seconds = 0.0;
  std::uint64_t runs = 0;
  float latency = -1.0f;        // after the first run()
  float final_latency = -1.0f;  // after the last (a voice swap may change it)
  std::size_t at = 0;
  while (at < input.size()) {
    std::uint32_t n = random_seed >= 0 ? sizes(rng) : block;
    // Shortens the last block to what is left: 1000 frames at block size 512 run as 512 and then
    // 488.
    n = static_cast<std::uint32_t>(std::min<std::size_t>(n, input.size() - at));
    for (auto& [frame, set] : timed_sets) {
      // A change takes effect at the start of the first block that begins at or after its frame.
      // With blocks of 512, frame 600 is applied at 1024. Setting frame to -1 marks it as done.
      if (frame >= 0 && static_cast<std::size_t>(frame) <= at) {
        ports.controls[set.first] = set.second;
        frame = -1;
      }
    }
    // Starting the buffer afresh each cycle drops the last cycle's events; a cycle with no message
    // still hands the plugin a valid, empty sequence.
    lv2_atom_forge_set_buffer(&forge, control_buffer.data(), control_buffer.size());
    LV2_Atom_Forge_Frame seq;
    lv2_atom_forge_sequence_head(&forge, &seq, 0);
    for (auto& [frame, path] : models) {
      if (frame >= 0 && static_cast<std::size_t>(frame) <= at) {
        LV2_Atom_Forge_Frame obj;
        // Time 0 places the event on the block's first frame. Several messages due in one block go
        // out in command-line order.
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &obj, 0, patch_set);
        lv2_atom_forge_key(&forge, patch_property);
        lv2_atom_forge_urid(&forge, model_urid);
        lv2_atom_forge_key(&forge, patch_value);
        lv2_atom_forge_path(&forge, path.c_str(), static_cast<std::uint32_t>(path.size()));
        // Ends the object; otherwise the size of a following event would be added to it as well as
        // to the sequence.
        lv2_atom_forge_pop(&forge, &obj);
        frame = -1;
      }
    }
    lv2_atom_forge_pop(&forge, &seq);
    // An output atom port tells the plugin its capacity through the atom header: type Chunk and
    // the room after the header, 8192 - 8 = 8184 bytes. The plugin overwrites the header, so it
    // must be set again before each run().
    notify_seq->atom.type = map_uri(nullptr, LV2_ATOM__Chunk);
    notify_seq->atom.size = static_cast<std::uint32_t>(notify_buffer.size() - sizeof(LV2_Atom));

    std::memcpy(audio_in_buffer.data(), input.data() + at, n * sizeof(float));
    const auto t0 = std::chrono::steady_clock::now();
    {
      Armed guard;
      lilv_instance_run(instance, n);
    }
    run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    std::memcpy(output.data() + at, audio_out_buffer.data(), n * sizeof(float));
    // The -1 start value lets only the first reading through, and it stays in the JSON if the
    // plugin has no latency port.
    if (latency_port != UINT32_MAX && latency < 0) latency = ports.values[latency_port];
    if (latency_port != UINT32_MAX) final_latency = ports.values[latency_port];
    at += n;

    // Still a Chunk if the plugin wrote no sequence, in which case there is nothing to read.
    if (notify_seq->atom.type == map_uri(nullptr, LV2_ATOM__Sequence)) {
      LV2_ATOM_SEQUENCE_FOREACH(notify_seq, ev) {
        const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
        if (obj->body.otype != patch_set) continue;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(obj, patch_value, &value, 0);
        // A later announcement replaces an earlier one, so the last path of the whole run is
        // reported.
        if (value != nullptr) announced = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
      }
    }
    // The worker's turn: requests, then their replies on the audio side.
    if (worker != nullptr) {
      // work() runs on this same thread but unarmed, so it may allocate and lock without being
      // counted.
      drain(requests, [&](std::uint32_t size, const void* data) {
        worker->work(lilv_instance_get_handle(instance), respond, nullptr, size, data);
      });
      // work_response() belongs to the audio thread and is therefore armed. Requests it makes stay
      // queued until the next cycle's drain, after the next run().
      drain(replies, [&](std::uint32_t size, const void* data) {
        Armed guard;
        in_swap = true;
        worker->work_response(lilv_instance_get_handle(instance), size, data);
        in_swap = false;
        // Counts calls, not refused requests: with N = 2 the first two work_response() calls find
        // the queue full however often they schedule, and the third can queue again.
        if (full_queue_swaps > 0) --full_queue_swaps;
      });
      if (worker->end_run != nullptr) worker->end_run(lilv_instance_get_handle(instance));
    }
  }
  // Let the worker free what was retired in the last cycle.
  if (worker != nullptr) {
    drain(requests, [&](std::uint32_t size, const void* data) {
      worker->work(lilv_instance_get_handle(instance), respond, nullptr, size, data);
    });
  }

  // The state is read from the live instance, so this has to come before it is freed.
  if (!save_file.empty()) {
    LilvState* state = lilv_state_new_from_instance(plugin, instance, &map, nullptr, nullptr, nullptr, nullptr,
                                                    get_port_value, &ports, 0, features);
    const std::string dir = save_file.substr(0, save_file.find_last_of('/'));
    const std::string name = save_file.substr(save_file.find_last_of('/') + 1);
    if (state == nullptr || lilv_state_save(world, &map, &unmap, state, nullptr, dir.c_str(), name.c_str()) != 0) {
      std::fprintf(stderr, "lv2host: cannot save state to %s\n", save_file.c_str());
      return 1;
    }
    lilv_state_free(state);
  }
  lilv_instance_deactivate(instance);
  lilv_instance_free(instance);
  // The balance covers the whole process, so buffers that main() has made since live_before and
  // still holds, such as output, are part of this number.
  const long long kept_bytes = live_bytes - live_before;

  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = 1;
  // Float samples keep the plugin's output unrounded and let values beyond 1.0 through, which
  // matters when outputs are compared.
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out_file = sf_open(out_path, SFM_WRITE, &out_info);
  if (out_file == nullptr) {
    std::fprintf(stderr, "lv2host: cannot write %s\n", out_path);
    return 1;
  }
  sf_writef_float(out_file, output.data(), static_cast<sf_count_t>(output.size()));
  sf_close(out_file);

  std::printf("{\"instantiated\": true, \"latency\": %.0f, \"final_latency\": %.0f, \"frames\": %zu, \"rate\": %.0f, \"runs\": %llu, "
              "\"allocations_in_run\": %llu, \"locks_in_run\": %llu, \"allocations_in_instantiate\": %llu, "
              "\"run_seconds\": %.6f, \"kept_bytes\": %lld, \"model\": %s, \"log\": [",
              latency, final_latency, output.size(), rate, static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(allocations), static_cast<unsigned long long>(locks),
              static_cast<unsigned long long>(setup_allocations), run_seconds, kept_bytes,
              json_string(announced).c_str());
  for (std::size_t i = 0; i < messages.size(); ++i) std::printf("%s%s", i ? ", " : "", json_string(messages[i]).c_str());
  std::printf("]}\n");
  // The nodes belong to the world and must be freed before it.
  lilv_node_free(uri_node);
  lilv_node_free(audio_class);
  lilv_node_free(control_class);
  lilv_node_free(atom_class);
  lilv_node_free(input_class);
  lilv_world_free(world);
  return 0;
}

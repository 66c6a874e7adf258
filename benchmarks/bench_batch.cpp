// Batched against separate streams: for N = 1, 2, 4, 8 and 16 streams of one
// model on one core, the median time of a hop of all N streams advanced by
// one batch call, and by N one-hop calls, for each model and for the chain
// phone + pitch + keltor. Models carry random parameters (|w| < 0.125), so
// the weights have the real sizes; every stream hears its own voiced signal.
// Prints one JSON object per line:
//   {"model": ..., "kernels": ..., "streams": N, "batched_us": ..., "separate_us": ...}
// (processor microseconds per hop of all N streams, medians). The kernel set is the
// process's (VALTREA_KERNELS=avx forces the 8-lane kernels).
// usage: bench_batch [hops per measurement, default 40] [largest N, default 16] [phone|pitch|keltor|chain [batched]]
// ("batched" measures only the batch call of the largest N, for profiling).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "core/kernel_select.h"
#include "phone/phone.h"
#include "pitch/pitch.h"
#include "waveform/generator.h"

namespace {

using namespace valtrea;
using namespace valtrea::keltor;

volatile float sink;

std::string random_parameter_file(const char* name, std::size_t bytes, unsigned seed) {
  const std::string path = std::string("/tmp/bench_batch_") + std::to_string(getpid()) + "_" + name + ".bin";
  std::vector<std::uint16_t> halves(bytes / 2);
  std::mt19937 rng(seed);
  for (std::uint16_t& h : halves) h = static_cast<std::uint16_t>(0x2C00u | (rng() & 0x83FFu));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(halves.data(), 2, halves.size(), f) != halves.size()) std::abort();
  std::fclose(f);
  return path;
}

template <typename Model, typename Read>
Model* load(Model* model, const char* name, std::size_t bytes, unsigned seed, Read read) {
  const std::string path = random_parameter_file(name, bytes, seed);
  if (model == nullptr || read(model, path.c_str()) != 0) std::abort();
  std::remove(path.c_str());
  return model;
}

constexpr int MAX_STREAMS = 16;

// The inputs and outputs of MAX_STREAMS streams for one hop, as rows.
struct Rows {
  std::vector<float> audio = std::vector<float>(MAX_STREAMS * 160), phone = std::vector<float>(MAX_STREAMS * 256),
                     features = std::vector<float>(MAX_STREAMS * 4),
                     embedding = std::vector<float>(MAX_STREAMS * 256), output = std::vector<float>(MAX_STREAMS * 240);
  std::vector<std::int32_t> pitch = std::vector<std::int32_t>(MAX_STREAMS);
  Rows() {
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    for (float& v : phone) v = dist(rng);
    for (float& v : features) v = dist(rng);
    for (float& v : embedding) v = dist(rng);
    for (int r = 0; r < MAX_STREAMS; ++r) pitch[r] = 60 + 13 * r;
  }
  void next_audio(int hop) {
    for (int r = 0; r < MAX_STREAMS; ++r) {
      const double f0 = 100.0 + 11.0 * r;
      for (int n = 0; n < 160; ++n) {
        const double t = (hop * 160.0 + n) / 16000.0;
        audio[r * 160 + n] = static_cast<float>(0.3 * std::sin(2 * M_PI * f0 * t + 3 * std::sin(2 * M_PI * 2 * t)) +
                                                0.1 * std::sin(2 * M_PI * 3 * f0 * t));
      }
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Processor time of this thread, in microseconds: the machine may be shared,
// and time spent running others' work must not count as ours.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// Median processor microseconds of step() over `hops` hops after 5 untimed ones.
double time_hops(int hops, Rows& rows, const std::function<void()>& step) {
  std::vector<double> us;
  for (int h = -5; h < hops; ++h) {
    rows.next_audio(h + 5);
    const double t0 = thread_cpu_us();
    step();
    const double t = thread_cpu_us() - t0;
    if (h >= 0) us.push_back(t);
    sink = rows.output[0];
  }
  return median(us);
}

struct Models {
  PhoneModel* phone = load(phone_extractor_create(), "phone", 10847360, 5, phone_extractor_read_parameters);
  PitchModel* pitch = load(pitch_estimator_create(), "pitch", 3434112, 6, pitch_estimator_read_parameters);
  WaveformModel* keltor = load(waveform_generator_create(), "waveform", 9528320, 7, waveform_generator_read_parameters);
};

struct Contexts {
  std::vector<PhoneContextBlock*> phone;
  std::vector<PitchContextBlock*> pitch;
  std::vector<WaveformContextBlock*> waveform;
  explicit Contexts(int n) {
    for (int r = 0; r < n; ++r) {
      phone.push_back(phone_context_create());
      pitch.push_back(pitch_context_create());
      waveform.push_back(waveform_context_create());
    }
  }
  ~Contexts() {
    for (auto* c : phone) phone_context_destroy(c);
    for (auto* c : pitch) pitch_context_destroy(c);
    for (auto* c : waveform) waveform_context_destroy(c);
  }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
};

void clamp_pitch(Rows& rows, int n) {
  for (int r = 0; r < n; ++r) rows.pitch[r] = std::clamp(rows.pitch[r], 0, 383);  // the front-end's range check
}

void phone_hops(const Models& m, Rows& rows, Contexts& c, int n, bool batched) {
  if (batched) {
    phone_extractor_process_batch(m.phone, n, rows.audio.data(), rows.phone.data(), c.phone.data());
  } else {
    for (int r = 0; r < n; ++r) phone_extractor_process(m.phone, &rows.audio[160 * r], &rows.phone[256 * r], c.phone[r]);
  }
}

void pitch_hops(const Models& m, Rows& rows, Contexts& c, int n, bool batched) {
  if (batched) {
    pitch_estimator_process_batch(m.pitch, n, rows.audio.data(), rows.pitch.data(), rows.features.data(), c.pitch.data());
  } else {
    for (int r = 0; r < n; ++r) {
      pitch_estimator_process(m.pitch, &rows.audio[160 * r], &rows.pitch[r], &rows.features[4 * r], c.pitch[r]);
    }
  }
  clamp_pitch(rows, n);
}

void keltor_hops(const Models& m, Rows& rows, Contexts& c, int n, bool batched) {
  if (batched) {
    waveform_generator_process_batch(m.keltor, n, rows.phone.data(), rows.pitch.data(), rows.features.data(),
                                     rows.embedding.data(), rows.output.data(), c.waveform.data());
  } else {
    for (int r = 0; r < n; ++r) {
      waveform_generator_process(m.keltor, &rows.phone[256 * r], &rows.pitch[r], &rows.features[4 * r],
                                 &rows.embedding[256 * r], &rows.output[240 * r], c.waveform[r]);
    }
  }
}

// The chain of one stream runs phone, pitch and keltor in turn, as a host
// advancing its streams one after the other would; batched, each model
// advances all streams before the next model runs.
void chain_hops(const Models& m, Rows& rows, Contexts& c, int n, bool batched) {
  if (batched) {
    phone_hops(m, rows, c, n, true);
    pitch_hops(m, rows, c, n, true);
    keltor_hops(m, rows, c, n, true);
    return;
  }
  for (int r = 0; r < n; ++r) {
    phone_extractor_process(m.phone, &rows.audio[160 * r], &rows.phone[256 * r], c.phone[r]);
    pitch_estimator_process(m.pitch, &rows.audio[160 * r], &rows.pitch[r], &rows.features[4 * r], c.pitch[r]);
    rows.pitch[r] = std::clamp(rows.pitch[r], 0, 383);
    waveform_generator_process(m.keltor, &rows.phone[256 * r], &rows.pitch[r], &rows.features[4 * r],
                               &rows.embedding[256 * r], &rows.output[240 * r], c.waveform[r]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int hops = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  const int largest = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, MAX_STREAMS) : MAX_STREAMS;
  const char* kernels = selected_kernels() == KernelSet::avx512 ? "avx512" : "avx";
  Models models;
  Rows rows;
  using Run = void (*)(const Models&, Rows&, Contexts&, int, bool);
  const std::pair<const char*, Run> runs[] = {
      {"phone", phone_hops}, {"pitch", pitch_hops}, {"keltor", keltor_hops}, {"chain", chain_hops}};
  const std::string only = argc > 3 ? argv[3] : "";
  for (const auto& [name, run] : runs) {
    if (!only.empty() && only != name) continue;
    const bool batched_only = argc > 4 && std::string(argv[4]) == "batched";
    for (int n = batched_only ? largest : 1; n <= largest; n *= 2) {
      double us[2];
      us[0] = 0.0;
      for (int batched = batched_only ? 1 : 0; batched < 2; ++batched) {
        Contexts contexts(n);  // fresh streams for each measurement
        us[batched] = time_hops(hops, rows, [&] { run(models, rows, contexts, n, batched != 0); });
      }
      std::printf("{\"model\": \"%s\", \"kernels\": \"%s\", \"streams\": %d, \"batched_us\": %.1f, \"separate_us\": %.1f}\n",
                  name, kernels, n, us[1], us[0]);
      std::fflush(stdout);
    }
  }
  phone_extractor_destroy(models.phone);
  pitch_estimator_destroy(models.pitch);
  waveform_generator_destroy(models.keltor);
  return 0;
}

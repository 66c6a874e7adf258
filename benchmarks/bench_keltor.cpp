// Speed of the keltor waveform generator: µs per hop at a low, a middle and
// the highest pitch (the number of pulses per hop grows with f0), with the
// model's weights hot and with two models alternating (so each hop streams
// its ~9.5 MB of weights from memory, as behind the other models of a hop),
// and µs per hop of the whole chain phone extractor + pitch estimator +
// keltor generator on a voiced test signal. A hop is 10 ms of audio.
// usage: bench_keltor [hops, default 400]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "phone/phone.h"
#include "pitch/pitch.h"
#include "waveform/generator.h"

namespace {

using namespace valtrea;
using namespace valtrea::keltor;
using Clock = std::chrono::steady_clock;

volatile float sink;

// A parameter file of `bytes` random halves with |w| < 0.125, read through the model's own reader.
std::string random_parameter_file(const char* name, std::size_t bytes, unsigned seed) {
  const std::string path = std::string("/tmp/bench_keltor_") + name + ".bin";
  std::vector<std::uint16_t> halves(bytes / 2);
  std::mt19937 rng(seed);
  for (std::uint16_t& h : halves) h = static_cast<std::uint16_t>(0x2C00u | (rng() & 0x83FFu));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(halves.data(), 2, halves.size(), f) != halves.size()) std::abort();
  std::fclose(f);
  return path;
}

struct Keltor {
  WaveformModel* model = waveform_generator_create();
  WaveformContextBlock* context = waveform_context_create();
  explicit Keltor(const std::string& path) {
    if (waveform_generator_read_parameters(model, path.c_str()) != 0) std::abort();
  }
  ~Keltor() {
    waveform_context_destroy(context);
    waveform_generator_destroy(model);
  }
  Keltor(const Keltor&) = delete;
  Keltor& operator=(const Keltor&) = delete;
};

struct HopInputs {
  std::vector<float> phone = std::vector<float>(256), features = std::vector<float>(4),
                     embedding = std::vector<float>(256), output = std::vector<float>(240);
  HopInputs() {
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    for (float& v : phone) v = dist(rng);
    for (float& v : features) v = dist(rng);
    for (float& v : embedding) v = dist(rng);
  }
};

double microseconds_per_hop(std::vector<Keltor*> generators, std::int32_t pitch, int hops) {
  HopInputs in;
  for (int h = 0; h < 20; ++h) {
    Keltor& g = *generators[static_cast<std::size_t>(h) % generators.size()];
    waveform_generator_process(g.model, in.phone.data(), &pitch, in.features.data(), in.embedding.data(),
                               in.output.data(), g.context);
  }
  const auto start = Clock::now();
  for (int h = 0; h < hops; ++h) {
    Keltor& g = *generators[static_cast<std::size_t>(h) % generators.size()];
    waveform_generator_process(g.model, in.phone.data(), &pitch, in.features.data(), in.embedding.data(),
                               in.output.data(), g.context);
    sink = in.output[239];
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / hops;
}

double chain_microseconds_per_hop(int hops) {
  PhoneModel* phone = phone_extractor_create();
  PitchModel* pitch = pitch_estimator_create();
  if (phone_extractor_read_parameters(phone, random_parameter_file("phone", 10847360, 5).c_str()) != 0 ||
      pitch_estimator_read_parameters(pitch, random_parameter_file("pitch", 3434112, 6).c_str()) != 0) {
    std::abort();
  }
  Keltor keltor(random_parameter_file("waveform", 9528320, 7));
  for (const char* name : {"phone", "pitch", "waveform"}) std::remove((std::string("/tmp/bench_keltor_") + name + ".bin").c_str());
  PhoneContextBlock* phone_context = phone_context_create();
  PitchContextBlock* pitch_context = pitch_context_create();
  HopInputs in;
  std::vector<float> audio(160), phone_out(256), features(4);
  std::int32_t quantized = 0;
  double seconds = 0.0;
  for (int h = -20; h < hops; ++h) {
    for (int n = 0; n < 160; ++n) {  // a vowel-like tone gliding around 150 Hz
      const double t = (static_cast<double>(h + 20) * 160 + n) / 16000.0;
      audio[static_cast<std::size_t>(n)] =
          static_cast<float>(0.3 * std::sin(2 * M_PI * 150 * t + 3 * std::sin(2 * M_PI * 2 * t)) +
                             0.1 * std::sin(2 * M_PI * 450 * t));
    }
    const auto start = Clock::now();
    phone_extractor_process(phone, audio.data(), phone_out.data(), phone_context);
    pitch_estimator_process(pitch, audio.data(), &quantized, features.data(), pitch_context);
    if (quantized < 0 || quantized > 383) quantized = 0;  // the front-end's range check
    waveform_generator_process(keltor.model, phone_out.data(), &quantized, features.data(), in.embedding.data(),
                               in.output.data(), keltor.context);
    if (h >= 0) seconds += std::chrono::duration<double>(Clock::now() - start).count();
    sink = in.output[0];
  }
  phone_context_destroy(phone_context);
  pitch_context_destroy(pitch_context);
  phone_extractor_destroy(phone);
  pitch_estimator_destroy(pitch);
  return seconds * 1e6 / hops;
}

}  // namespace

int main(int argc, char** argv) {
  const int hops = argc > 1 ? std::atoi(argv[1]) : 400;
  const std::string path = random_parameter_file("waveform", 9528320, 7);
  Keltor a(path), b(path);
  std::remove(path.c_str());
  std::printf("keltor waveform generator, %d hops (10 ms of audio each)\n", hops);
  for (std::int32_t pitch : {0, 192, 383}) {
    const double hot = microseconds_per_hop({&a}, pitch, hops);
    const double streamed = microseconds_per_hop({&a, &b}, pitch, hops);
    std::printf("  D = %3d: %8.1f us/hop weights hot, %8.1f us/hop two models alternating (%.1fx real time)\n",
                static_cast<int>(pitch), hot, streamed, 10000.0 / streamed);
  }
  const double chain = chain_microseconds_per_hop(hops);
  std::printf("phone + pitch + keltor chain: %8.1f us/hop (%.1fx real time)\n", chain, 10000.0 / chain);
  return 0;
}

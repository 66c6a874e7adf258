// The real-time signal path of the plugin: host-rate audio in blocks of any
// size, whole engine hops inside, host-rate audio out with a fixed latency.
//
//   in -> into the engine's input range (vt_input_clean) -> resample to 16 kHz -> 160-sample
//   hops -> engine -> 240 samples at 24 kHz -> resample to the host rate ->
//   output queue -> mixed with the dry input delayed by the same latency
//
// The output queue starts with `prefill` samples of silence, one hop plus
// the resamplers' rounding, so that it never runs dry whatever the block
// size: output of a hop appears in bursts of one hop, input arrives a sample
// at a time at worst. The wet signal is therefore the converted input
// delayed by exactly the path's latency (prefill plus the two resamplers'
// filter delays), for every block size.
//
// A voice may speak later than that: a generator trained to say hop t - d at
// hop t declares d (`delay_hops` in its manifest). latency() then adds d hops
// at the host rate, and the dry signal is delayed by the whole of latency()
// so that dry and wet stay in time. The dry line is sized for the largest
// delay a manifest may declare, so a voice swap only moves its read point.
//
// Everything is allocated in create(); process() allocates nothing, takes
// no lock and makes no system call.
#pragma once

#include <valtrea/valtrea.h>

#include <cstdint>
#include <memory>
#include <vector>


struct SpeexResamplerState_;

namespace valtrea::lv2 {

class SignalPath {
 public:
  // Host rates outside this range are refused by create().
  static constexpr double MIN_RATE = 8000.0;
  static constexpr double MAX_RATE = 768000.0;

  ~SignalPath();

  // Sets up for one host rate; false when the rate is not supported or
  // memory is short.
  bool create(double host_rate);

  // The engine stream the wet signal runs through (may change between
  // process() calls; the new stream continues from where the old left off).
  void set_stream(vt_stream* stream) noexcept { stream_ = stream; }

  // How many hops the current voice speaks after the engine's own latency
  // (at most VT_MAX_DELAY_HOPS; more is taken as that). Changes latency() and
  // the dry signal's delay from the next process() on; allocates nothing.
  void set_voice_delay(unsigned hops) noexcept;

  // Back to the state right after create(): silence queued, filters empty,
  // the engine stream reset, the dry delay line silent.
  void restart() noexcept;

  // The same for the converted signal only (when it is switched back on):
  // the dry signal goes on undisturbed.
  void restart_wet() noexcept;

  // Converts `frames` samples. `wet` false bypasses the engine (the dry
  // signal, still delayed by latency(), so switching keeps the timing); `mix`
  // is the share of the wet signal, 0..1. `in` and `out` may be the same buffer.
  void process(const float* in, float* out, std::uint32_t frames, bool wet, float mix) noexcept;

  // The delay from input to output in host samples: the path's own and the
  // voice's.
  std::uint32_t latency() const noexcept { return latency_; }

  // Times the output queue ran dry (never, unless the numbers above are wrong).
  std::uint64_t underruns() const noexcept { return underruns_; }

  // Input samples brought into the engine's range (NaN, infinities, samples
  // beyond VT_INPUT_LIMIT) since create().
  std::uint64_t replaced_samples() const noexcept { return replaced_; }

 private:
  // Block sizes are split into pieces of at most this many frames, so that
  // every buffer has a size fixed by the host rate alone.
  static constexpr std::uint32_t PIECE = 256;

  void run_piece(const float* in, float* out, std::uint32_t frames, bool wet, float mix) noexcept;
  void run_hops() noexcept;
  std::uint32_t voice_delay_samples(unsigned hops) const noexcept;
  void place_dry_read() noexcept;

  SpeexResamplerState_* to_engine_ = nullptr;    // host rate -> 16 kHz, or none at 16 kHz
  SpeexResamplerState_* from_engine_ = nullptr;  // 24 kHz -> host rate, or none at 24 kHz
  vt_stream* stream_ = nullptr;

  std::vector<float> clean_;     // one piece of input, in the engine's range
  std::vector<float> engine_in_;  // 16 kHz samples waiting for a whole hop
  std::uint32_t engine_in_fill_ = 0;
  float hop_out_[VT_OUT_HOP_LENGTH] = {};
  std::vector<float> hop_host_;  // one hop's output at the host rate

  std::vector<float> queue_;  // ring of wet samples at the host rate
  std::uint32_t queue_read_ = 0, queue_size_ = 0;

  // Ring of the last dry_.size() input samples, room for the path's latency
  // and the largest voice delay; written at dry_pos_, read latency_ behind.
  std::vector<float> dry_;
  std::uint32_t dry_pos_ = 0, dry_read_ = 0;

  std::uint32_t rate_ = 0;
  std::uint32_t prefill_ = 0, path_latency_ = 0, latency_ = 0;
  std::uint64_t underruns_ = 0;
  std::uint64_t replaced_ = 0;
};

}  // namespace valtrea::lv2

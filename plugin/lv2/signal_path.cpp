#include "signal_path.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace valtrea::lv2 {
namespace {

// Speex's "desktop" quality: a linear-phase filter of 80 taps at the lower
// rate (2.5 ms of delay each way at 48 kHz), flat to about 0.9 of the lower
// Nyquist frequency, which is more than the engine's 8 kHz band needs.
constexpr int RESAMPLER_QUALITY = SPEEX_RESAMPLER_QUALITY_DESKTOP;

// Output counts of a streaming resampler wander by a sample around the exact
// ratio; two resamplers in a row, one sample of slack each.
constexpr std::uint32_t RATE_SLACK = 2;

SpeexResamplerState* make_resampler(std::uint32_t from, std::uint32_t to) {
  if (from == to) return nullptr;
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, from, to, RESAMPLER_QUALITY, &err);
  if (st == nullptr || err != RESAMPLER_ERR_SUCCESS) {
    if (st != nullptr) speex_resampler_destroy(st);
    throw std::bad_alloc();
  }
  return st;
}

}  // namespace

SignalPath::~SignalPath() {
  if (to_engine_ != nullptr) speex_resampler_destroy(to_engine_);
  if (from_engine_ != nullptr) speex_resampler_destroy(from_engine_);
}

bool SignalPath::create(double host_rate) {
  if (!(host_rate >= MIN_RATE && host_rate <= MAX_RATE)) return false;
  const auto rate = static_cast<std::uint32_t>(std::lround(host_rate));
  rate_ = rate;
  try {
    to_engine_ = make_resampler(rate, VT_IN_SAMPLE_RATE);
    from_engine_ = make_resampler(VT_OUT_SAMPLE_RATE, rate);
    const std::uint32_t hop_host = (VT_OUT_HOP_LENGTH * rate + VT_OUT_SAMPLE_RATE - 1) / VT_OUT_SAMPLE_RATE;
    const std::uint32_t piece_engine = (PIECE * VT_IN_SAMPLE_RATE + rate - 1) / rate + RATE_SLACK;
    clean_.assign(PIECE, 0.0f);
    engine_in_.assign(VT_IN_HOP_LENGTH + piece_engine, 0.0f);
    hop_host_.assign(hop_host + RATE_SLACK + 8, 0.0f);
    prefill_ = hop_host + RATE_SLACK;
    const std::uint32_t hops_per_piece = piece_engine / VT_IN_HOP_LENGTH + 2;
    queue_.assign(prefill_ + hops_per_piece * hop_host_.size() + PIECE, 0.0f);
    const std::uint32_t delay_in = to_engine_ ? speex_resampler_get_input_latency(to_engine_) : 0;
    const std::uint32_t delay_out = from_engine_ ? speex_resampler_get_output_latency(from_engine_) : 0;
    path_latency_ = prefill_ + delay_in + delay_out;
    latency_ = path_latency_;
    dry_.assign(path_latency_ + voice_delay_samples(VT_MAX_DELAY_HOPS), 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  restart();
  return true;
}

std::uint32_t SignalPath::voice_delay_samples(unsigned hops) const noexcept {
  // Whole hops of the engine's output, at the host rate to the nearest
  // sample (exact at rates that are multiples of 100 Hz).
  const std::uint64_t scaled = std::uint64_t{hops} * VT_OUT_HOP_LENGTH * rate_;
  return static_cast<std::uint32_t>((scaled + VT_OUT_SAMPLE_RATE / 2) / VT_OUT_SAMPLE_RATE);
}

void SignalPath::set_voice_delay(unsigned hops) noexcept {
  latency_ = path_latency_ + voice_delay_samples(std::min(hops, static_cast<unsigned>(VT_MAX_DELAY_HOPS)));
  place_dry_read();
}

void SignalPath::place_dry_read() noexcept {
  // latency_ never exceeds the ring, and is at least the prefill, so the
  // read point is latency_ samples behind the write point (the same slot
  // when latency_ is the whole ring: it is read before it is written).
  const auto cap = static_cast<std::uint32_t>(dry_.size());
  dry_read_ = (dry_pos_ + cap - latency_) % cap;
}

void SignalPath::restart() noexcept {
  restart_wet();
  std::fill(dry_.begin(), dry_.end(), 0.0f);
  dry_pos_ = 0;
  place_dry_read();
}

void SignalPath::restart_wet() noexcept {
  if (to_engine_ != nullptr) speex_resampler_reset_mem(to_engine_);
  if (from_engine_ != nullptr) speex_resampler_reset_mem(from_engine_);
  if (stream_ != nullptr) vt_stream_reset(stream_);
  engine_in_fill_ = 0;
  std::fill(queue_.begin(), queue_.end(), 0.0f);
  queue_read_ = 0;
  queue_size_ = prefill_;
}

void SignalPath::process(const float* in, float* out, std::uint32_t frames, bool wet, float mix) noexcept {
  while (frames > 0) {
    const std::uint32_t n = std::min(frames, PIECE);
    run_piece(in, out, n, wet, mix);
    in += n;
    out += n;
    frames -= n;
  }
}

void SignalPath::run_hops() noexcept {
  std::uint32_t used = 0;
  while (engine_in_fill_ - used >= VT_IN_HOP_LENGTH) {
    if (stream_ == nullptr || vt_stream_process(stream_, engine_in_.data() + used, hop_out_) != VT_OK) {
      std::fill(std::begin(hop_out_), std::end(hop_out_), 0.0f);
    }
    used += VT_IN_HOP_LENGTH;
    for (float& y : hop_out_) {
      if (!std::isfinite(y)) y = 0.0f;
    }
    const float* src = hop_out_;
    std::uint32_t left = VT_OUT_HOP_LENGTH;
    while (left > 0) {
      spx_uint32_t in_len = left;
      spx_uint32_t out_len = static_cast<spx_uint32_t>(hop_host_.size());
      if (from_engine_ != nullptr) {
        speex_resampler_process_float(from_engine_, 0, src, &in_len, hop_host_.data(), &out_len);
      } else {
        out_len = in_len = std::min(in_len, out_len);
        std::memcpy(hop_host_.data(), src, in_len * sizeof(float));
      }
      src += in_len;
      left -= in_len;
      const auto cap = static_cast<std::uint32_t>(queue_.size());
      for (std::uint32_t i = 0; i < out_len && queue_size_ < cap; ++i) {
        queue_[(queue_read_ + queue_size_) % cap] = hop_host_[i];
        ++queue_size_;
      }
      if (in_len == 0 && out_len == 0) break;  // cannot happen; never spin
    }
  }
  if (used > 0) {
    engine_in_fill_ -= used;
    std::memmove(engine_in_.data(), engine_in_.data() + used, engine_in_fill_ * sizeof(float));
  }
}

void SignalPath::run_piece(const float* in, float* out, std::uint32_t frames, bool wet, float mix) noexcept {
  // A glitch upstream (NaN, an infinity, a sample far beyond full scale) is
  // brought into the engine's input range before anything remembers it: the
  // resampler's filter would spread it, and the dry signal would pass it on.
  std::memcpy(clean_.data(), in, frames * sizeof(float));
  replaced_ += vt_input_clean(clean_.data(), frames);
  if (wet) {
    const float* src = clean_.data();
    std::uint32_t left = frames;
    while (left > 0) {
      spx_uint32_t in_len = left;
      spx_uint32_t out_len = static_cast<spx_uint32_t>(engine_in_.size() - engine_in_fill_);
      float* dst = engine_in_.data() + engine_in_fill_;
      if (to_engine_ != nullptr) {
        speex_resampler_process_float(to_engine_, 0, src, &in_len, dst, &out_len);
      } else {
        out_len = in_len = std::min(in_len, out_len);
        std::memcpy(dst, src, in_len * sizeof(float));
      }
      src += in_len;
      left -= in_len;
      engine_in_fill_ += out_len;
      run_hops();
      if (in_len == 0 && out_len == 0) break;
    }
  }
  const auto cap = static_cast<std::uint32_t>(queue_.size());
  const float keep = 1.0f - mix;
  const auto dry_cap = static_cast<std::uint32_t>(dry_.size());
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float dry = dry_[dry_read_];
    dry_[dry_pos_] = clean_[i];
    dry_read_ = dry_read_ + 1 == dry_cap ? 0 : dry_read_ + 1;
    dry_pos_ = dry_pos_ + 1 == dry_cap ? 0 : dry_pos_ + 1;
    if (!wet) {
      out[i] = dry;
      continue;
    }
    float w = 0.0f;
    if (queue_size_ > 0) {
      w = queue_[queue_read_];
      queue_read_ = queue_read_ + 1 == cap ? 0 : queue_read_ + 1;
      --queue_size_;
    } else {
      ++underruns_;
    }
    out[i] = keep * dry + mix * w;
  }
}

}  // namespace valtrea::lv2

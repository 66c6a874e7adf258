// Pitch decoding: normalise the logits, find the half-octave window holding
// the most probability, report the most probable class inside it and how much
// probability lies an octave below and above.
#include "pitch/pitch_decoder.h"

#include <immintrin.h>

#include <cmath>

#include "core/constants.h"
#include "core/fast_exp.h"

namespace valtrea {
namespace {

constexpr int W = PITCH_WINDOW_BINS;
constexpr float EXCLUDED = -100.0f;  // class 0's entry during the search: no window holding it can win

static_assert(PITCH_BINS % 8 == 0 && PITCH_WINDOWS == 337);

// mass / best, in double, rounded; an empty best window (every probability
// underflowed, or class 0 took all of it) has no meaningful ratio.
float octave_ratio(float mass, double best) noexcept {
  if (best == 0.0) return 0.0f;
  return static_cast<float>(static_cast<double>(mass) / best);
}

}  // namespace

void decode_pitch(float* logits, float loudness, std::int32_t* quantized_pitch, float* pitch_features) noexcept {
  float largest = logits[0];
  for (int i = 1; i < PITCH_BINS; ++i) largest = logits[i] > largest ? logits[i] : largest;
  double sum = 0.0;
  for (int i = 0; i < PITCH_BINS; ++i) sum += static_cast<double>(std::exp(logits[i] - largest));
  const float log_sum = largest + std::log(static_cast<float>(sum));

  // Every argument is at most 0, so fast_exp stays inside its accurate range.
  const __m256 shift = _mm256_set1_ps(log_sum);
  for (int i = 0; i < PITCH_BINS; i += 8) {
    _mm256_storeu_ps(logits + i, fast_exp(_mm256_sub_ps(_mm256_loadu_ps(logits + i), shift)));
  }
  float* p = logits;
  const float class0_probability = p[0];
  p[0] = EXCLUDED;

  // Window masses by a running sum in double; the search compares the double
  // value, the octave ratios read the stored single values.
  float window[PITCH_WINDOWS];
  double running = 0.0;
  for (int i = 1; i < W; ++i) running += static_cast<double>(p[i]);
  running -= 100.0;
  window[0] = static_cast<float>(running);
  int best = 0;
  double best_mass = running;
  for (int j = 1; j < PITCH_WINDOWS; ++j) {
    running += static_cast<double>(p[j + W - 1] - p[j - 1]);
    window[j] = static_cast<float>(running);
    if (running > best_mass) {
      best_mass = running;
      best = j;
    }
  }
  // Only probabilities that are not numbers (non-finite input) leave window 0,
  // which holds class 0; the quantized pitch must still be a pitch class.
  if (best == 0) best = 1;

  const int octave = PITCH_BINS_PER_OCTAVE;
  const float below = best >= octave + 1 ? octave_ratio(window[best - octave], best_mass) : 0.0f;
  const float above = best + octave < PITCH_WINDOWS ? octave_ratio(window[best + octave], best_mass) : 0.0f;

  int pitch = best;
  for (int i = best + 1; i < best + W; ++i) {
    if (p[i] > p[pitch]) pitch = i;
  }

  *quantized_pitch = pitch;
  pitch_features[0] = loudness;
  pitch_features[1] = class0_probability;
  pitch_features[2] = below;
  pitch_features[3] = above;
}

}  // namespace valtrea

// Decoding the pitch estimator's 384 class logits into the quantized pitch and
// the four pitch features. Include only from AVX translation units.
#pragma once

#include <cstdint>

namespace valtrea {

inline constexpr int PITCH_WINDOW_BINS = 48;  // half an octave of classes
inline constexpr int PITCH_WINDOWS = 384 - PITCH_WINDOW_BINS + 1;

// logits: 384 values, 32-byte aligned or not; replaced by the class
// probabilities (class 0's entry by -100). Writes a quantized pitch in
// 1..383 and the features (loudness, class 0 probability, probability mass
// one octave below / above the winning window relative to it).
void decode_pitch(float* logits, float loudness, std::int32_t* quantized_pitch, float* pitch_features) noexcept;

}  // namespace valtrea

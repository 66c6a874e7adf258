// Framing constants shared by every model, under the engine's own names. The
// values live in the public header, the one place hosts read them from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "valtrea/valtrea.h"

namespace valtrea {

inline constexpr int IN_HOP_LENGTH = VT_IN_HOP_LENGTH;        // input samples per hop (16 kHz)
inline constexpr int OUT_HOP_LENGTH = VT_OUT_HOP_LENGTH;       // output samples per hop (24 kHz)
inline constexpr int PHONE_CHANNELS = VT_PHONE_CHANNELS;
inline constexpr int PITCH_BINS = VT_PITCH_BINS;
inline constexpr int PITCH_FEATURES = VT_PITCH_FEATURES;
inline constexpr int PITCH_BINS_PER_OCTAVE = VT_PITCH_BINS_PER_OCTAVE;
inline constexpr int WAVEFORM_GENERATOR_HIDDEN_CHANNELS = VT_SPEAKER_EMBEDDING_CHANNELS;
inline constexpr int IN_SAMPLE_RATE = VT_IN_SAMPLE_RATE;
inline constexpr int OUT_SAMPLE_RATE = VT_OUT_SAMPLE_RATE;

static_assert(IN_HOP_LENGTH * OUT_SAMPLE_RATE == OUT_HOP_LENGTH * IN_SAMPLE_RATE);

// Most streams that one batch call advances with a single pass over each
// weight matrix; the batch entry points take larger batches in groups of this
// many. Per-call scratch (arrays of row addresses) is sized by it.
inline constexpr int BATCH_MAX = 16;

// Every model and context block, and every array inside one, starts on this boundary.
inline constexpr std::size_t BLOCK_ALIGNMENT = 64;

// Parameters and embeddings are IEEE 754 binary16 bit patterns, little-endian.
using half = std::uint16_t;

}  // namespace valtrea

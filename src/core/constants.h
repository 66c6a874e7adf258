// Framing constants shared by every model and by the Python front-end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace valtrea {

inline constexpr int IN_HOP_LENGTH = 160;        // input samples per hop (16 kHz)
inline constexpr int OUT_HOP_LENGTH = 240;       // output samples per hop (24 kHz)
inline constexpr int PHONE_CHANNELS = 256;
inline constexpr int PITCH_BINS = 384;
inline constexpr int PITCH_BINS_PER_OCTAVE = 96;
inline constexpr int WAVEFORM_GENERATOR_HIDDEN_CHANNELS = 256;
inline constexpr int IN_SAMPLE_RATE = 16000;
inline constexpr int OUT_SAMPLE_RATE = 24000;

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

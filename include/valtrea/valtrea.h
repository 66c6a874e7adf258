/* valtrea: streaming voice conversion, 10 ms hops of 16 kHz speech in, 10 ms
 * of 24 kHz speech in a target voice out.
 *
 * Two levels of interface:
 *
 *  - Models (low level), one-to-one with the engine's three networks: the
 *    phone extractor and the pitch estimator, which read 160 input samples per
 *    hop, and the waveform generator, which turns their outputs and a speaker
 *    embedding into 240 output samples. Each model is a read-only parameter
 *    block; each stream keeps its state in a context of that model.
 *
 *  - The chain (what a plugin or an application wants): a vt_voice holds the
 *    three models of one waveform form plus the table of speaker embeddings,
 *    and a vt_stream converts one audio stream hop by hop through them.
 *
 * Conventions: opaque handles made by *_create / *_load_* and released by
 * *_destroy (which accept NULL); buffers belong to the caller and have the
 * fixed sizes given by the macros below; every function that can fail returns
 * a vt_status, and a failed call leaves its objects as they were. Processing
 * a hop never allocates, locks, blocks or does I/O, so it may run on a
 * real-time audio thread. Nothing is logged; no function calls back.
 *
 * Threads: models and voices are read-only once loaded and may be shared by
 * any number of contexts and streams on any number of threads. A context or a
 * stream must be used by one thread at a time. Loading parameters into a model
 * while another thread processes with it is not allowed (load first, then
 * share). vt_status_message, vt_version and vt_cpu_supported may be called
 * from any thread at any time.
 *
 * Processor: the engine needs x86-64 with AVX, FMA and F16C, and an operating
 * system that saves the AVX register state. Every function that creates a
 * model, context, voice or stream checks this first and returns
 * VT_ERROR_UNSUPPORTED_PROCESSOR instead of running an instruction the
 * processor lacks; vt_cpu_supported tells in advance.
 */
#ifndef VALTREA_VALTREA_H
#define VALTREA_VALTREA_H

#include <stddef.h>
#include <stdint.h>

#if defined(VALTREA_STATIC)
#define VT_EXPORT
#elif defined(_WIN32)
#if defined(VALTREA_BUILDING)
#define VT_EXPORT __declspec(dllexport)
#else
#define VT_EXPORT __declspec(dllimport)
#endif
#else
#define VT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version ------------------------------------------------------------ */

#define VT_VERSION_MAJOR 0
#define VT_VERSION_MINOR 1
#define VT_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH, for compile-time comparisons. */
#define VT_VERSION_NUMBER (VT_VERSION_MAJOR * 10000 + VT_VERSION_MINOR * 100 + VT_VERSION_PATCH)

/* The library's version as "MAJOR.MINOR.PATCH" (static storage). */
VT_EXPORT const char *vt_version(void);
/* VT_VERSION_NUMBER of the library actually linked or loaded. */
VT_EXPORT int vt_version_number(void);

/* ---- constants ---------------------------------------------------------- */

#define VT_IN_SAMPLE_RATE 16000  /* input sample rate, Hz */
#define VT_OUT_SAMPLE_RATE 24000 /* output sample rate, Hz */
#define VT_IN_HOP_LENGTH 160     /* input samples per hop (10 ms) */
#define VT_OUT_HOP_LENGTH 240    /* output samples per hop (10 ms) */
#define VT_PHONE_CHANNELS 256    /* floats of one phone feature vector */
#define VT_PITCH_FEATURES 4      /* floats of the pitch features of one hop */
#define VT_PITCH_BINS 384        /* quantized pitch values 0 .. 383 */
#define VT_PITCH_BINS_PER_OCTAVE 96 /* bin d is 55 * 2^(d / 96) Hz */
#define VT_SPEAKER_EMBEDDING_CHANNELS 256 /* floats of one speaker embedding */
#define VT_SPEAKER_ROW_BYTES 512 /* bytes of one speaker file row (256 binary16) */
#define VT_BATCH_MAX 16          /* streams a batch call advances per pass over the weights */
#define VT_MAX_DELAY_HOPS 50     /* the largest delay a voice may declare: half a second */
#define VT_PITCH_SHIFT_MAX_SEMITONES 24 /* the pitch shifts valtrea's hosts offer: -24 .. 24 semitones */

/* Exact parameter file sizes in bytes. */
#define VT_PHONE_PARAMETER_BYTES 10847360
#define VT_PITCH_PARAMETER_BYTES 3434112
#define VT_KELTOR_WAVEFORM_PARAMETER_BYTES 9528320
#define VT_MIRRAN_WAVEFORM_PARAMETER_BYTES 8870400

/* ---- status ------------------------------------------------------------- */

typedef enum vt_status {
  VT_OK = 0,
  VT_ERROR_CANNOT_OPEN = 1,      /* missing, unreadable or not a regular file */
  VT_ERROR_TOO_SMALL = 2,        /* the data ends before the model's last parameter */
  VT_ERROR_TOO_LARGE = 3,        /* bytes are left after the model's last parameter */
  VT_ERROR_OUT_OF_MEMORY = 4,
  VT_ERROR_INVALID_ARGUMENT = 5, /* a null pointer, a pitch outside 0..383, a bad row, ... */
  VT_ERROR_INVALID_SIZE = 6,     /* a speaker table that is not whole rows, or 2 GiB or more */
  VT_ERROR_UNSUPPORTED_PROCESSOR = 7, /* no AVX, FMA or F16C, or the OS does not save AVX state */
  VT_ERROR_NOT_LOADED = 8,       /* a stream without a speaker embedding (its voice has no speakers) */
  VT_ERROR_INTERNAL = 9,         /* a fault inside the library (reported, never thrown) */
  VT_ERROR_BAD_MANIFEST = 10     /* a model directory's valtrea.toml is missing, unreadable or refused */
} vt_status;

/* A one-line English description of a status (static storage; never NULL). */
VT_EXPORT const char *vt_status_message(vt_status status);

/* 1 when this processor and operating system can run the engine, else 0. */
VT_EXPORT int vt_cpu_supported(void);

/* ---- input samples ------------------------------------------------------ */

/* Input samples are audio at full scale 1.0. The engine takes any sample in
 * [-VT_INPUT_LIMIT, VT_INPUT_LIMIT] (2^16), far beyond full scale, so that
 * hot signals, resampling overshoot and even 16-bit values that were never
 * scaled convert exactly as they are.
 *
 * Outside it, every host boundary does the same (the chain below, the LV2
 * plugin, valtrea's file conversion, corpus job and web app), through
 * vt_input_clean:
 *   - NaN and infinities become 0 (silence);
 *   - finite samples beyond the range become -VT_INPUT_LIMIT or
 *     +VT_INPUT_LIMIT;
 *   - every other sample, denormals included, is kept bit for bit.
 * A stream thus never takes in anything but ordinary samples. Its output
 * stays finite, and a hop of replaced samples is forgotten as any loud hop
 * is: the pitch estimator's outputs no longer depend on a hop 198 hops later,
 * and the output of the voices valtrea ships is back to its undisturbed
 * level within VT_RECOVERY_HOPS hops.
 *
 * The models themselves (vt_phone_process, vt_pitch_process and their batch
 * forms) take a sample beyond the range, an infinity included, as the
 * nearest end of it, so that any finite input gives finite features: within
 * the range no product of the pitch estimator's signal front-end can
 * overflow. A NaN given to a model directly spoils its context (the phone
 * extractor's until vt_phone_context_reset, the pitch estimator's for 198
 * hops); hosts that call the models, or that filter or resample before the
 * chain, pass their samples through vt_input_clean first. */
#define VT_INPUT_LIMIT 65536.0f
#define VT_RECOVERY_HOPS 50

/* Brings n samples into the range above in place, as just described, and
 * returns how many it changed. Any thread; allocates nothing. */
VT_EXPORT size_t vt_input_clean(float *samples, size_t n);

/* ---- forms -------------------------------------------------------------- */

/* The waveform generator's two forms; each has its own parameter file. */
typedef enum vt_form { VT_FORM_KELTOR = 0, VT_FORM_MIRRAN = 1 } vt_form;

/* ---- models (low level) ------------------------------------------------- */

typedef struct vt_phone_model vt_phone_model;
typedef struct vt_phone_context vt_phone_context;
typedef struct vt_pitch_model vt_pitch_model;
typedef struct vt_pitch_context vt_pitch_context;
typedef struct vt_waveform_model vt_waveform_model;
typedef struct vt_waveform_context vt_waveform_context;

/* A new model has all parameters zero (it runs, and produces what a zero
 * network produces) until parameters are loaded. Loading takes a parameter
 * file (a path as the operating system's bytes) or the same bytes in memory;
 * the size must be exact. A failed load leaves the model exactly as it was.
 * A new context holds the initial state of a stream; reset returns it there. */

VT_EXPORT vt_status vt_phone_model_create(vt_phone_model **out);
VT_EXPORT void vt_phone_model_destroy(vt_phone_model *model);
VT_EXPORT vt_status vt_phone_model_load_file(vt_phone_model *model, const char *path);
VT_EXPORT vt_status vt_phone_model_load_memory(vt_phone_model *model, const void *data, size_t size);
VT_EXPORT vt_status vt_phone_context_create(vt_phone_context **out);
VT_EXPORT void vt_phone_context_destroy(vt_phone_context *context);
VT_EXPORT vt_status vt_phone_context_reset(vt_phone_context *context);
/* One hop: VT_IN_HOP_LENGTH samples in, VT_PHONE_CHANNELS floats out. */
VT_EXPORT vt_status vt_phone_process(const vt_phone_model *model, vt_phone_context *context,
                                     const float input[VT_IN_HOP_LENGTH], float phone[VT_PHONE_CHANNELS]);

VT_EXPORT vt_status vt_pitch_model_create(vt_pitch_model **out);
VT_EXPORT void vt_pitch_model_destroy(vt_pitch_model *model);
VT_EXPORT vt_status vt_pitch_model_load_file(vt_pitch_model *model, const char *path);
VT_EXPORT vt_status vt_pitch_model_load_memory(vt_pitch_model *model, const void *data, size_t size);
VT_EXPORT vt_status vt_pitch_context_create(vt_pitch_context **out);
VT_EXPORT void vt_pitch_context_destroy(vt_pitch_context *context);
VT_EXPORT vt_status vt_pitch_context_reset(vt_pitch_context *context);
/* One hop: VT_IN_HOP_LENGTH samples in; the quantized pitch (0..383, 0 for
 * "no pitch") and VT_PITCH_FEATURES features out. */
VT_EXPORT vt_status vt_pitch_process(const vt_pitch_model *model, vt_pitch_context *context,
                                     const float input[VT_IN_HOP_LENGTH], int32_t *quantized_pitch,
                                     float features[VT_PITCH_FEATURES]);

/* The form is fixed when the model is created; a context belongs to one form
 * and is refused (VT_ERROR_INVALID_ARGUMENT) by a model of the other. */
VT_EXPORT vt_status vt_waveform_model_create(vt_form form, vt_waveform_model **out);
VT_EXPORT void vt_waveform_model_destroy(vt_waveform_model *model);
VT_EXPORT vt_form vt_waveform_model_form(const vt_waveform_model *model);
VT_EXPORT vt_status vt_waveform_model_load_file(vt_waveform_model *model, const char *path);
VT_EXPORT vt_status vt_waveform_model_load_memory(vt_waveform_model *model, const void *data, size_t size);
VT_EXPORT vt_status vt_waveform_context_create(vt_form form, vt_waveform_context **out);
VT_EXPORT void vt_waveform_context_destroy(vt_waveform_context *context);
VT_EXPORT vt_status vt_waveform_context_reset(vt_waveform_context *context);
/* One hop: a phone vector, a quantized pitch in 0..383, the pitch features
 * and a speaker embedding in, VT_OUT_HOP_LENGTH samples out. A pitch outside
 * 0..383 is VT_ERROR_INVALID_ARGUMENT and leaves the context untouched. */
VT_EXPORT vt_status vt_waveform_process(const vt_waveform_model *model, vt_waveform_context *context,
                                        const float phone[VT_PHONE_CHANNELS], int32_t quantized_pitch,
                                        const float features[VT_PITCH_FEATURES],
                                        const float speaker_embedding[VT_SPEAKER_EMBEDDING_CHANNELS],
                                        float output[VT_OUT_HOP_LENGTH]);

/* ---- batches (many streams of one model) --------------------------------- */

/* n streams of one model advanced by one hop each in one call: every weight
 * matrix is read once for up to VT_BATCH_MAX streams (larger n are taken in
 * groups of that many), which costs a fraction of n separate hops. Inputs and
 * outputs are n consecutive rows of the one-hop sizes (row r belongs to
 * contexts[r]); each stream's results are bit-identical to its own one-hop
 * call. The n contexts must be distinct (a context listed twice is
 * VT_ERROR_INVALID_ARGUMENT). Arguments are checked before anything is
 * touched; n = 0 does nothing. No allocation; the calls use a few kilobytes
 * of stack. */
VT_EXPORT vt_status vt_phone_process_batch(const vt_phone_model *model, vt_phone_context *const *contexts, size_t n,
                                           const float *input, float *phone);
VT_EXPORT vt_status vt_pitch_process_batch(const vt_pitch_model *model, vt_pitch_context *const *contexts, size_t n,
                                           const float *input, int32_t *quantized_pitch, float *features);
/* Every quantized pitch must lie in 0..383 and every context be of the
 * model's form; each stream has its own speaker embedding row. */
VT_EXPORT vt_status vt_waveform_process_batch(const vt_waveform_model *model, vt_waveform_context *const *contexts,
                                              size_t n, const float *phone, const int32_t *quantized_pitch,
                                              const float *features, const float *speaker_embeddings, float *output);

/* ---- speaker tables ----------------------------------------------------- */

/* A speaker file is headerless rows of 256 little-endian binary16 values. The
 * count functions validate the size (a whole number of rows, under 2^31
 * bytes) and give the row count; the read functions widen the first `rows`
 * rows into `embeddings` (rows * 256 floats) and fail with
 * VT_ERROR_INVALID_SIZE, never writing more, if fewer rows are there. */
VT_EXPORT vt_status vt_speaker_file_count(const char *path, int32_t *rows);
VT_EXPORT vt_status vt_speaker_file_read(const char *path, float *embeddings, int32_t rows);
VT_EXPORT vt_status vt_speaker_memory_count(const void *data, size_t size, int32_t *rows);
VT_EXPORT vt_status vt_speaker_memory_read(const void *data, size_t size, float *embeddings, int32_t rows);

/* ---- the chain ---------------------------------------------------------- */

typedef struct vt_voice vt_voice;
typedef struct vt_stream vt_stream;

/* A voice: the three models of one form and the speaker table, from four
 * files or from four buffers (the buffers are copied; the caller may free
 * them afterwards). On failure *out is left NULL and nothing is kept. */
VT_EXPORT vt_status vt_voice_load_files(vt_voice **out, vt_form form, const char *phone_path, const char *pitch_path,
                                        const char *waveform_path, const char *speakers_path);
VT_EXPORT vt_status vt_voice_load_memory(vt_voice **out, vt_form form, const void *phone, size_t phone_size,
                                         const void *pitch, size_t pitch_size, const void *waveform,
                                         size_t waveform_size, const void *speakers, size_t speakers_size);
VT_EXPORT void vt_voice_destroy(vt_voice *voice);
VT_EXPORT vt_form vt_voice_form(const vt_voice *voice);
/* Rows of the speaker table (0 for NULL). */
VT_EXPORT int vt_voice_speaker_count(const vt_voice *voice);
/* Copies row `row` of the speaker table into embedding. */
VT_EXPORT vt_status vt_voice_speaker_embedding(const vt_voice *voice, int row,
                                               float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]);

/* A stream: its own contexts, the speaker embedding in use (row 0 of the
 * table at first) and a pitch shift (0 at first). The voice must outlive
 * every stream made from it. A stream of a voice without speakers has no
 * embedding until one is set, and processing refuses with VT_ERROR_NOT_LOADED. */
VT_EXPORT vt_status vt_stream_create(const vt_voice *voice, vt_stream **out);
VT_EXPORT void vt_stream_destroy(vt_stream *stream);
/* Back to the initial state of a stream; speaker, pitch shift and output
 * ceiling are kept. */
VT_EXPORT vt_status vt_stream_reset(vt_stream *stream);
VT_EXPORT vt_status vt_stream_set_speaker_index(vt_stream *stream, int row);
/* Any 256 floats; blends of table rows are the usual use. */
VT_EXPORT vt_status vt_stream_set_speaker_embedding(vt_stream *stream,
                                                    const float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]);
/* A shift in whole pitch bins (8 per semitone, 96 per octave), added to the
 * estimated pitch of every hop; a shifted pitch is clamped to 1..383. */
VT_EXPORT vt_status vt_stream_set_pitch_shift(vt_stream *stream, int bins);
/* A shift in semitones as whole pitch bins, the rule every valtrea host uses:
 * floor(semitones * 8 + 0.5) in double precision, the shift first held to
 * -VT_PITCH_BINS .. VT_PITCH_BINS semitones (beyond that every pitch is
 * pinned to one end anyway); NaN is no shift. Any thread, at any time. */
VT_EXPORT int vt_pitch_shift_bins(double semitones);
/* The level the stream's output never passes, 0 < ceiling <= 1 (full scale),
 * or 0 for none: at first what the voice's manifest declares as
 * `output_ceiling` (vt_voice_output_ceiling; the trained voices declare
 * 0.9375), none for a voice of files or buffers. Output samples up to
 * 7/8 of it pass untouched; louder ones bend smoothly towards it:
 * knee + span * u / (1 + u), with knee = 0.875f * ceiling, span = ceiling -
 * knee and u = (|y| - knee) / span, in single precision in that order. A
 * value outside 0..1 (or NaN) is VT_ERROR_INVALID_ARGUMENT. */
VT_EXPORT vt_status vt_stream_set_output_ceiling(vt_stream *stream, float ceiling);
/* One hop: VT_IN_HOP_LENGTH samples at 16 kHz in, VT_OUT_HOP_LENGTH samples
 * at 24 kHz out; the output of a hop is final (one hop of latency). The input
 * goes through vt_input_clean on the way in (the caller's buffer is not
 * written). */
VT_EXPORT vt_status vt_stream_process(vt_stream *stream, const float in[VT_IN_HOP_LENGTH],
                                      float out[VT_OUT_HOP_LENGTH]);
/* Input samples vt_input_clean has replaced for this stream since it was
 * created or reset (0 for NULL): a host tells its user once when this leaves 0. */
VT_EXPORT uint64_t vt_stream_replaced_samples(const vt_stream *stream);
/* One hop of each of n distinct streams of one voice (each with its own
 * speaker embedding and pitch shift): in is n rows of VT_IN_HOP_LENGTH
 * samples, out n rows of VT_OUT_HOP_LENGTH. Each stream's output is
 * bit-identical to vt_stream_process on it, at a fraction of the cost (the
 * weights are read once per VT_BATCH_MAX streams). Streams of different
 * voices, or listed twice, are VT_ERROR_INVALID_ARGUMENT; a stream without
 * an embedding is VT_ERROR_NOT_LOADED; either way no stream is advanced.
 * Inputs are cleaned as for vt_stream_process. Uses about 50 KB of stack and
 * allocates nothing. */
VT_EXPORT vt_status vt_streams_process(vt_stream *const *streams, size_t n, const float *in, float *out);

/* ---- model directories -------------------------------------------------- */

/* A model directory holds a manifest, valtrea.toml, and the four files it
 * names (relative to the directory, or absolute):
 *
 *     form = "keltor"                  # the waveform generator: "keltor" or "mirran"
 *     name = "Studio voices"           # display name
 *     phone = "phone.bin"              # the three parameter files and the speaker table
 *     pitch = "pitch.bin"
 *     waveform = "waveform.bin"
 *     speakers = "speakers.bin"
 *     speaker_names = ["alto", "bass"] # optional: one name per speaker row
 *     delay_hops = 2                   # optional: hops the voice speaks after the
 *                                      # engine's own latency (0 .. VT_MAX_DELAY_HOPS, default 0)
 *     output_ceiling = 0.9375          # optional: the level the voice's output never
 *                                      # passes, above 0 and at most 1.0 (default: none)
 *
 * The first six entries are required. A manifest is TOML 1.0 text (UTF-8, LF
 * or CRLF line ends) of top-level `key = value` entries: bare or quoted keys;
 * basic, literal and multi-line strings with every TOML escape; integers in
 * any TOML form, and floats for output_ceiling; arrays of strings over any
 * number of lines; comments and blank lines anywhere. Any other key, a table, a dotted key, a value of
 * another type or a file name holding a NUL is refused. */

/* Which file a failed directory load is about. */
typedef enum vt_model_file {
  VT_MODEL_FILE_MANIFEST = 0,
  VT_MODEL_FILE_PHONE = 1,
  VT_MODEL_FILE_PITCH = 2,
  VT_MODEL_FILE_WAVEFORM = 3,
  VT_MODEL_FILE_SPEAKERS = 4
} vt_model_file;

/* Why a directory did not load, for a host to print: the file, its path (""
 * where no one file is to blame, e.g. out of memory) and a one-line reason,
 * both NUL-terminated and cut short (at a character boundary) to fit. */
typedef struct vt_load_error {
  vt_model_file file;
  char path[1024];
  char reason[256];
} vt_load_error;

/* Loads the voice of a model directory (`dir` is the directory or its
 * valtrea.toml). On failure *out is NULL; the status is VT_ERROR_BAD_MANIFEST
 * for the manifest (missing, unreadable, refused, or naming a different
 * number of speakers than the speaker file holds) or the status of the file
 * that failed; `detail`, which may be NULL, says which file and why. */
VT_EXPORT vt_status vt_voice_load_directory(vt_voice **out, const char *dir, vt_load_error *detail);
/* Hops the voice speaks after the engine's own one-hop latency, as its
 * manifest declares (0 for a voice loaded from files or buffers, and NULL).
 * A host that must line the output up with its input delays the input, or
 * drops the output's first hops, by this many hops. */
VT_EXPORT int vt_voice_delay_hops(const vt_voice *voice);
/* The level the voice's output never passes, as its manifest declares (0 for
 * none, for a voice loaded from files or buffers, and NULL); every stream of
 * the voice starts with it (vt_stream_set_output_ceiling). */
VT_EXPORT float vt_voice_output_ceiling(const vt_voice *voice);
/* The manifest's display name ("" without one; never NULL). */
VT_EXPORT const char *vt_voice_name(const vt_voice *voice);
/* The name of speaker `row` (valid as long as the voice), or NULL where the
 * manifest names no speakers or row is out of range. */
VT_EXPORT const char *vt_voice_speaker_name(const vt_voice *voice, int row);

/* The limits hosts share, for hosts that load the library at run time:
 * VT_PITCH_SHIFT_MAX_SEMITONES and VT_BATCH_MAX. */
VT_EXPORT int vt_pitch_shift_max_semitones(void);
VT_EXPORT int vt_batch_max(void);

#ifdef __cplusplus
}
#endif

#endif /* VALTREA_VALTREA_H */

/* Converts a sound file to a target voice, hop by hop, through valtrea's
 * chain API: the way a host with its own audio loop uses the library.
 *
 *   convert_wav [-s SPEAKER] [-p SEMITONES] MODEL_DIR IN.wav OUT.wav
 *
 * SPEAKER is a row of the voice's speaker table or a name its manifest
 * gives. The input may have any sample rate and channel count: channels are
 * averaged and the rate converted to 16 kHz (libsoxr). The output is mono
 * 32-bit float WAV at 24 kHz, exactly as long as the input and in time with
 * it: a voice that speaks late (vt_voice_delay_hops) has its first hops
 * dropped and as many hops of silence fed after the input, as valtrea
 * convert does. File I/O uses libsndfile; neither library is needed by
 * valtrea itself.
 *
 * Build: cc convert_wav.c $(pkg-config --cflags --libs valtrea sndfile soxr) -o convert_wav */
#include <math.h>
#include <sndfile.h>
#include <soxr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <valtrea/valtrea.h>

#define BLOCK_FRAMES 4096

typedef struct {
  vt_stream *stream;
  float hop[VT_IN_HOP_LENGTH]; /* input samples waiting for the rest of their hop */
  int filled;
  SNDFILE *out;
  int skip;        /* output hops still to drop: the voice's delay */
  sf_count_t left; /* output frames still to write: the input's duration at 24 kHz */
} converter;

static int fail(const char *what, const char *detail) {
  fprintf(stderr, "convert_wav: %s: %s\n", what, detail);
  return 1;
}

/* Feeds 16 kHz samples; every completed hop is converted and written. */
static int feed(converter *c, const float *samples, size_t n) {
  size_t i;
  for (i = 0; i < n; i++) {
    c->hop[c->filled++] = samples[i];
    if (c->filled == VT_IN_HOP_LENGTH) {
      float out[VT_OUT_HOP_LENGTH];
      sf_count_t keep;
      vt_status s = vt_stream_process(c->stream, c->hop, out);
      if (s != VT_OK) return fail("conversion", vt_status_message(s));
      c->filled = 0;
      if (c->skip > 0) {
        c->skip--;
        continue;
      }
      keep = c->left < VT_OUT_HOP_LENGTH ? c->left : VT_OUT_HOP_LENGTH;
      if (keep > 0 && sf_writef_float(c->out, out, keep) != keep) return fail("writing", sf_strerror(c->out));
      c->left -= keep;
    }
  }
  return 0;
}

/* A speaker given as a row number or as a name the manifest lists; -1 when
 * the voice has no such speaker. */
static int speaker_row(const vt_voice *voice, const char *speaker) {
  char *end;
  long row = strtol(speaker, &end, 10);
  int i;
  if (*speaker != '\0' && *end == '\0') return row >= 0 && row < vt_voice_speaker_count(voice) ? (int)row : -1;
  for (i = 0; i < vt_voice_speaker_count(voice); i++) {
    const char *name = vt_voice_speaker_name(voice, i);
    if (name != NULL && strcmp(name, speaker) == 0) return i;
  }
  return -1;
}

int main(int argc, char **argv) {
  const char *speaker = "0";
  int row, arg = 1, status = 1;
  double semitones = 0.0;
  SF_INFO in_info, out_info;
  SNDFILE *in = NULL;
  vt_voice *voice = NULL;
  vt_load_error detail;
  soxr_t resampler = NULL;
  converter c;
  float *block = NULL, *mono = NULL, *resampled = NULL;
  size_t resampled_room = 0;
  vt_status s;

  memset(&c, 0, sizeof c);
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (strcmp(argv[arg], "-s") == 0) {
      speaker = argv[arg + 1];
    } else if (strcmp(argv[arg], "-p") == 0) {
      semitones = atof(argv[arg + 1]);
    } else {
      break;
    }
  }
  if (argc - arg != 3) {
    fprintf(stderr, "usage: convert_wav [-s SPEAKER] [-p SEMITONES] MODEL_DIR IN OUT\n");
    return 2;
  }

  s = vt_voice_load_directory(&voice, argv[arg], &detail);
  if (s != VT_OK) {
    fprintf(stderr, "convert_wav: %s%s%s\n", detail.path, detail.path[0] != '\0' ? ": " : "", detail.reason);
    return 1;
  }
  row = speaker_row(voice, speaker);
  if (row < 0) {
    fail(speaker, "the voice has no such speaker");
    goto done;
  }
  c.skip = vt_voice_delay_hops(voice);
  s = vt_stream_create(voice, &c.stream);
  if (s == VT_OK) s = vt_stream_set_speaker_index(c.stream, row);
  /* Semitones to whole pitch bins by the library's rule, as every valtrea host. */
  if (s == VT_OK) s = vt_stream_set_pitch_shift(c.stream, vt_pitch_shift_bins(semitones));
  if (s != VT_OK) {
    fail("setting up the stream", vt_status_message(s));
    goto done;
  }

  memset(&in_info, 0, sizeof in_info);
  in = sf_open(argv[arg + 1], SFM_READ, &in_info);
  if (in == NULL) {
    fail(argv[arg + 1], sf_strerror(NULL));
    goto done;
  }
  memset(&out_info, 0, sizeof out_info);
  out_info.samplerate = VT_OUT_SAMPLE_RATE;
  out_info.channels = 1;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  c.out = sf_open(argv[arg + 2], SFM_WRITE, &out_info);
  if (c.out == NULL) {
    fail(argv[arg + 2], sf_strerror(NULL));
    goto done;
  }
  c.left = (sf_count_t)floor((double)in_info.frames * VT_OUT_SAMPLE_RATE / in_info.samplerate + 0.5);

  if (in_info.samplerate != VT_IN_SAMPLE_RATE) {
    soxr_error_t error = NULL;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler = soxr_create(in_info.samplerate, VT_IN_SAMPLE_RATE, 1, &error, &io, &quality, NULL);
    if (error != NULL) {
      fail("resampler", error);
      goto done;
    }
    resampled_room = (size_t)ceil(BLOCK_FRAMES * (double)VT_IN_SAMPLE_RATE / in_info.samplerate) + 64;
  }
  block = malloc(sizeof(float) * BLOCK_FRAMES * (size_t)in_info.channels);
  mono = malloc(sizeof(float) * BLOCK_FRAMES);
  resampled = malloc(sizeof(float) * (resampled_room > 0 ? resampled_room : 1));
  if (block == NULL || mono == NULL || resampled == NULL) {
    fail("memory", "out of memory");
    goto done;
  }

  for (;;) {
    const sf_count_t frames = sf_readf_float(in, block, BLOCK_FRAMES); /* 0 at the end */
    sf_count_t f;
    int ch;
    for (f = 0; f < frames; f++) {
      float sum = 0.0f;
      for (ch = 0; ch < in_info.channels; ch++) sum += block[f * in_info.channels + ch];
      mono[f] = sum / (float)in_info.channels;
    }
    /* Into the engine's input range before the resampler, which would spread
     * a NaN or an infinity; the chain would only see it smeared. */
    vt_input_clean(mono, (size_t)frames);
    if (resampler == NULL) {
      if (feed(&c, mono, (size_t)frames) != 0) goto done;
    } else {
      /* All of the block goes in; at the end a null input drains the resampler. */
      const int last = frames == 0;
      const float *pending = mono;
      size_t left = (size_t)frames, used = 0, made = 0;
      do {
        soxr_error_t error = soxr_process(resampler, last ? NULL : pending, left, &used, resampled,
                                          resampled_room, &made);
        if (error != NULL) {
          fail("resampler", error);
          goto done;
        }
        if (feed(&c, resampled, made) != 0) goto done;
        pending += used;
        left -= used;
      } while (last ? made > 0 : left > 0);
    }
    if (frames == 0) break;
  }
  /* The last partial hop is completed with silence, and a late voice gets
   * its delay's hops of silence to say the input's end; then the output is
   * cut (or padded with silence) to the input's duration. */
  {
    float zeros[VT_IN_HOP_LENGTH] = {0};
    int late = vt_voice_delay_hops(voice);
    if (c.filled > 0 && feed(&c, zeros, (size_t)(VT_IN_HOP_LENGTH - c.filled)) != 0) goto done;
    for (; late > 0; late--) {
      if (feed(&c, zeros, VT_IN_HOP_LENGTH) != 0) goto done;
    }
  }
  while (c.left > 0) {
    float silence[VT_OUT_HOP_LENGTH] = {0};
    sf_count_t keep = c.left < VT_OUT_HOP_LENGTH ? c.left : VT_OUT_HOP_LENGTH;
    if (sf_writef_float(c.out, silence, keep) != keep) {
      fail("writing", sf_strerror(c.out));
      goto done;
    }
    c.left -= keep;
  }
  status = 0;

done:
  free(block);
  free(mono);
  free(resampled);
  if (resampler != NULL) soxr_delete(resampler);
  if (c.out != NULL && sf_close(c.out) != 0 && status == 0) status = fail("writing", "cannot close the output");
  if (in != NULL) sf_close(in);
  vt_stream_destroy(c.stream);
  vt_voice_destroy(voice);
  return status;
}

/* The public C API, compiled as C99 against the installed header and
 * library. Checks every status path and compares the chain's output with
 * digests recorded from the Python host's Stream.
 *
 * usage: test_capi DIR CASE=FORM:ROW:SHIFT:DIGEST ...
 *   DIR holds phone.bin, pitch.bin, keltor.bin, mirran.bin, speakers.bin (two
 *   rows) and signal.f32 (HOPS x 160 float32); ROW -1 means the explicit
 *   embedding (i mod 17 - 8) / 16; DIGEST is the FNV-1a 64 hash of the output.
 * Prints one line per failed check and exits 1 if any failed. */
#include <valtrea/valtrea.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures = 0;
static const char *dir;

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

#define CHECK_STATUS(call, expected)                                                              \
  do {                                                                                            \
    vt_status got_ = (call);                                                                      \
    if (got_ != (expected)) {                                                                     \
      fprintf(stderr, "%s:%d: %s gave %d (%s), expected %s\n", __FILE__, __LINE__, #call, (int)got_, \
              vt_status_message(got_), #expected);                                                \
      failures++;                                                                                 \
    }                                                                                             \
  } while (0)

static char *path_of(const char *name) {
  static char buffers[8][4096];
  static int next = 0;
  char *p = buffers[next++ % 8];
  snprintf(p, sizeof buffers[0], "%s/%s", dir, name);
  return p;
}

typedef struct {
  unsigned char *data;
  size_t size;
} bytes;

static bytes read_all(const char *name) {
  bytes b = {NULL, 0};
  FILE *f = fopen(path_of(name), "rb");
  long size;
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path_of(name));
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  b.size = (size_t)size;
  b.data = malloc(b.size + 1); /* one spare byte for the too-large case */
  if (b.data == NULL || fread(b.data, 1, b.size, f) != b.size) exit(2);
  b.data[b.size] = 0;
  fclose(f);
  return b;
}

static void write_file(const char *name, size_t size) {
  FILE *f = fopen(path_of(name), "wb");
  size_t i;
  if (f == NULL) exit(2);
  for (i = 0; i < size; i++) fputc(0x3C, f);
  fclose(f);
}

static uint64_t fnv1a64(const void *data, size_t size, uint64_t h) {
  const unsigned char *p = data;
  size_t i;
  for (i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
#define FNV_START 0xCBF29CE484222325ull

static float *signal_hops;
static int hop_count;

static void explicit_embedding(float e[VT_SPEAKER_EMBEDDING_CHANNELS]) {
  int i;
  for (i = 0; i < VT_SPEAKER_EMBEDDING_CHANNELS; i++) e[i] = (float)(i % 17 - 8) / 16.0f;
}

/* Runs the whole signal through a stream; returns the digest of the output. */
static uint64_t run_stream(vt_stream *stream) {
  float out[VT_OUT_HOP_LENGTH];
  uint64_t h = FNV_START;
  int hop;
  for (hop = 0; hop < hop_count; hop++) {
    vt_status s = vt_stream_process(stream, signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, out);
    if (s != VT_OK) {
      fprintf(stderr, "vt_stream_process: %s\n", vt_status_message(s));
      failures++;
      return 0;
    }
    h = fnv1a64(out, sizeof out, h);
  }
  return h;
}

static const char *form_file(vt_form form) { return form == VT_FORM_KELTOR ? "keltor.bin" : "mirran.bin"; }

static void test_status_and_version(void) {
  int s;
  CHECK(strcmp(vt_version(), "0.1.0") == 0 || vt_version_number() != 100);
  CHECK(vt_version_number() == VT_VERSION_NUMBER);
  CHECK(vt_cpu_supported() == 1);
  for (s = VT_OK; s <= VT_ERROR_INTERNAL; s++) {
    const char *m = vt_status_message((vt_status)s);
    CHECK(m != NULL && strlen(m) > 0 && strcmp(m, "unknown status") != 0);
  }
  CHECK(strcmp(vt_status_message((vt_status)1234), "unknown status") == 0);
  CHECK(VT_IN_HOP_LENGTH * VT_OUT_SAMPLE_RATE == VT_OUT_HOP_LENGTH * VT_IN_SAMPLE_RATE);
}

/* Loading: every size and open failure, memory and file agree, a failed
 * load changes nothing. */
static void test_phone_loading(void) {
  vt_phone_model *from_file = NULL, *from_memory = NULL;
  vt_phone_context *a = NULL, *b = NULL;
  float out_a[VT_PHONE_CHANNELS], out_b[VT_PHONE_CHANNELS];
  bytes file = read_all("phone.bin");
  int hop;

  CHECK(file.size == VT_PHONE_PARAMETER_BYTES);
  CHECK_STATUS(vt_phone_model_create(NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_create(&from_file), VT_OK);
  CHECK_STATUS(vt_phone_model_create(&from_memory), VT_OK);
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("missing.bin")), VT_ERROR_CANNOT_OPEN);
  CHECK_STATUS(vt_phone_model_load_file(from_file, dir), VT_ERROR_CANNOT_OPEN);
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("pitch.bin")), VT_ERROR_TOO_SMALL);
  CHECK_STATUS(vt_phone_model_load_file(from_file, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_load_file(NULL, path_of("phone.bin")), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("phone.bin")), VT_OK);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, NULL, file.size), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, 0), VT_ERROR_TOO_SMALL);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size - 1), VT_ERROR_TOO_SMALL);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size + 1), VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size), VT_OK);
  /* A failed load after a good one leaves the model as it was. */
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data + 2, file.size - 2), VT_ERROR_TOO_SMALL);

  CHECK_STATUS(vt_phone_context_create(&a), VT_OK);
  CHECK_STATUS(vt_phone_context_create(&b), VT_OK);
  for (hop = 0; hop < 5; hop++) {
    const float *in = signal_hops + (size_t)hop * VT_IN_HOP_LENGTH;
    CHECK_STATUS(vt_phone_process(from_file, a, in, out_a), VT_OK);
    CHECK_STATUS(vt_phone_process(from_memory, b, in, out_b), VT_OK);
    CHECK(memcmp(out_a, out_b, sizeof out_a) == 0);
  }
  /* Reset returns a context to a new one's state. */
  CHECK_STATUS(vt_phone_context_reset(a), VT_OK);
  CHECK_STATUS(vt_phone_context_reset(b), VT_OK);
  CHECK_STATUS(vt_phone_process(from_file, a, signal_hops, out_a), VT_OK);
  vt_phone_context_destroy(b);
  b = NULL;
  CHECK_STATUS(vt_phone_context_create(&b), VT_OK);
  CHECK_STATUS(vt_phone_process(from_file, b, signal_hops, out_b), VT_OK);
  CHECK(memcmp(out_a, out_b, sizeof out_a) == 0);

  CHECK_STATUS(vt_phone_process(NULL, a, signal_hops, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, NULL, signal_hops, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, a, NULL, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, a, signal_hops, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_context_reset(NULL), VT_ERROR_INVALID_ARGUMENT);

  vt_phone_context_destroy(a);
  vt_phone_context_destroy(b);
  vt_phone_model_destroy(from_file);
  vt_phone_model_destroy(from_memory);
  vt_phone_context_destroy(NULL);
  vt_phone_model_destroy(NULL);
  free(file.data);
}

/* The low-level models in a chain by hand give what the stream gives, and
 * the waveform generator refuses bad pitches and foreign contexts without
 * touching its context. */
static void test_low_level_chain(vt_form form) {
  vt_phone_model *phone = NULL;
  vt_pitch_model *pitch = NULL;
  vt_waveform_model *waveform = NULL;
  vt_phone_context *pc = NULL;
  vt_pitch_context *qc = NULL;
  vt_waveform_context *wc = NULL, *foreign = NULL;
  vt_voice *voice = NULL;
  vt_stream *stream = NULL;
  vt_form other = form == VT_FORM_KELTOR ? VT_FORM_MIRRAN : VT_FORM_KELTOR;
  float p[VT_PHONE_CHANNELS], f[VT_PITCH_FEATURES], e[VT_SPEAKER_EMBEDDING_CHANNELS];
  float by_hand[VT_OUT_HOP_LENGTH], by_stream[VT_OUT_HOP_LENGTH];
  int32_t q = 0;
  int hop;

  CHECK_STATUS(vt_phone_model_create(&phone), VT_OK);
  CHECK_STATUS(vt_pitch_model_create(&pitch), VT_OK);
  CHECK_STATUS(vt_waveform_model_create(form, &waveform), VT_OK);
  CHECK_STATUS(vt_waveform_model_create((vt_form)7, &waveform), VT_ERROR_INVALID_ARGUMENT);
  CHECK(vt_waveform_model_form(waveform) == form);
  CHECK_STATUS(vt_phone_model_load_file(phone, path_of("phone.bin")), VT_OK);
  CHECK_STATUS(vt_pitch_model_load_file(pitch, path_of("pitch.bin")), VT_OK);
  CHECK_STATUS(vt_waveform_model_load_file(waveform, path_of(form_file(other))),
               form == VT_FORM_KELTOR ? VT_ERROR_TOO_SMALL : VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_waveform_model_load_file(waveform, path_of(form_file(form))), VT_OK);
  CHECK_STATUS(vt_phone_context_create(&pc), VT_OK);
  CHECK_STATUS(vt_pitch_context_create(&qc), VT_OK);
  CHECK_STATUS(vt_waveform_context_create(form, &wc), VT_OK);
  CHECK_STATUS(vt_waveform_context_create(other, &foreign), VT_OK);
  CHECK_STATUS(vt_waveform_context_create((vt_form)-1, &foreign), VT_ERROR_INVALID_ARGUMENT);

  CHECK_STATUS(vt_voice_load_files(&voice, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  CHECK(vt_voice_form(voice) == form);
  CHECK_STATUS(vt_stream_create(voice, &stream), VT_OK);
  CHECK_STATUS(vt_voice_speaker_embedding(voice, 1, e), VT_OK);
  CHECK_STATUS(vt_voice_speaker_embedding(voice, 2, e), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_set_speaker_index(stream, 1), VT_OK);

  for (hop = 0; hop < 20; hop++) {
    const float *in = signal_hops + (size_t)hop * VT_IN_HOP_LENGTH;
    CHECK_STATUS(vt_phone_process(phone, pc, in, p), VT_OK);
    CHECK_STATUS(vt_pitch_process(pitch, qc, in, &q, f), VT_OK);
    CHECK(q >= 0 && q < VT_PITCH_BINS);
    /* Refusals leave the context as it was: the hop below still matches. */
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, -1, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, VT_PITCH_BINS, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, foreign, p, q, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, q, f, NULL, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, q, f, e, by_hand), VT_OK);
    CHECK_STATUS(vt_stream_process(stream, in, by_stream), VT_OK);
    CHECK(memcmp(by_hand, by_stream, sizeof by_hand) == 0);
  }
  CHECK_STATUS(vt_pitch_process(pitch, qc, signal_hops, NULL, f), VT_ERROR_INVALID_ARGUMENT);

  vt_stream_destroy(stream);
  vt_voice_destroy(voice);
  vt_waveform_context_destroy(wc);
  vt_waveform_context_destroy(foreign);
  vt_pitch_context_destroy(qc);
  vt_phone_context_destroy(pc);
  vt_waveform_model_destroy(waveform);
  vt_pitch_model_destroy(pitch);
  vt_phone_model_destroy(phone);
}

static void test_speaker_tables(void) {
  int32_t rows = -1;
  float e[2 * VT_SPEAKER_EMBEDDING_CHANNELS];
  bytes table = read_all("speakers.bin");
  CHECK_STATUS(vt_speaker_file_count(path_of("speakers.bin"), &rows), VT_OK);
  CHECK(rows == 2);
  CHECK_STATUS(vt_speaker_memory_count(table.data, table.size, &rows), VT_OK);
  CHECK(rows == 2);
  write_file("ragged.bin", 513);
  CHECK_STATUS(vt_speaker_file_count(path_of("ragged.bin"), &rows), VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_speaker_file_count(path_of("missing.bin"), &rows), VT_ERROR_CANNOT_OPEN);
  CHECK_STATUS(vt_speaker_file_count(NULL, &rows), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_speaker_memory_count(table.data, 511, &rows), VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_speaker_file_read(path_of("speakers.bin"), e, 3), VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_speaker_memory_read(table.data, table.size, e, 2), VT_OK);
  CHECK_STATUS(vt_speaker_memory_read(table.data, table.size, e, -1), VT_ERROR_INVALID_ARGUMENT);
  /* A FIFO is refused without blocking. */
  if (mkfifo(path_of("fifo"), 0600) == 0) {
    CHECK_STATUS(vt_speaker_file_count(path_of("fifo"), &rows), VT_ERROR_CANNOT_OPEN);
    unlink(path_of("fifo"));
  }
  free(table.data);
}

/* Voice loading from files and memory, its failures, and the streams' own
 * status paths. */
static void test_voice_failures(void) {
  vt_voice *voice = (vt_voice *)&failures; /* must be reset to NULL on failure */
  vt_voice *bare = NULL;
  vt_stream *stream = NULL;
  float e[VT_SPEAKER_EMBEDDING_CHANNELS], out[VT_OUT_HOP_LENGTH];
  bytes phone = read_all("phone.bin"), pitch = read_all("pitch.bin"), keltor = read_all("keltor.bin");

  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("missing.bin"), path_of("speakers.bin")),
               VT_ERROR_CANNOT_OPEN);
  CHECK(voice == NULL);
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("ragged.bin")),
               VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_MIRRAN, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("speakers.bin")),
               VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_KELTOR, NULL, path_of("pitch.bin"), path_of("keltor.bin"),
                                   path_of("speakers.bin")),
               VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_voice_load_files(NULL, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("speakers.bin")),
               VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_voice_load_memory(&voice, VT_FORM_KELTOR, phone.data, phone.size, pitch.data, pitch.size - 1,
                                    keltor.data, keltor.size, NULL, 0),
               VT_ERROR_TOO_SMALL);
  CHECK(voice == NULL);

  /* A voice without speakers: streams need an embedding before they run. */
  CHECK_STATUS(vt_voice_load_memory(&bare, VT_FORM_KELTOR, phone.data, phone.size, pitch.data, pitch.size,
                                    keltor.data, keltor.size, NULL, 0),
               VT_OK);
  CHECK(vt_voice_speaker_count(bare) == 0);
  CHECK_STATUS(vt_stream_create(bare, &stream), VT_OK);
  CHECK_STATUS(vt_stream_process(stream, signal_hops, out), VT_ERROR_NOT_LOADED);
  CHECK_STATUS(vt_stream_set_speaker_index(stream, 0), VT_ERROR_INVALID_ARGUMENT);
  explicit_embedding(e);
  CHECK_STATUS(vt_stream_set_speaker_embedding(stream, e), VT_OK);
  CHECK_STATUS(vt_stream_process(stream, signal_hops, out), VT_OK);
  CHECK_STATUS(vt_stream_process(stream, NULL, out), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_process(stream, signal_hops, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_set_speaker_embedding(stream, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_set_pitch_shift(NULL, 3), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_reset(NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_create(NULL, &stream), VT_ERROR_INVALID_ARGUMENT);
  CHECK(stream == NULL);
  CHECK(vt_voice_speaker_count(NULL) == 0);
  vt_stream_destroy(NULL);
  vt_voice_destroy(NULL);
  vt_voice_destroy(bare);
  free(phone.data);
  free(pitch.data);
  free(keltor.data);
}

/* One recorded case, FORM:ROW:SHIFT:DIGEST, through a voice from files and a
 * voice from memory, and again after a reset. */
static void test_chain_case(const char *spec) {
  char name[64], form_name[16];
  int row = 0, shift = 0;
  unsigned long long expected = 0;
  vt_form form;
  vt_voice *from_files = NULL, *from_memory = NULL;
  vt_stream *stream = NULL;
  float e[VT_SPEAKER_EMBEDDING_CHANNELS];
  bytes phone, pitch, waveform, speakers;
  int v;

  if (sscanf(spec, "%63[^=]=%15[^:]:%d:%d:%llx", name, form_name, &row, &shift, &expected) != 5) {
    fprintf(stderr, "bad case %s\n", spec);
    exit(2);
  }
  form = strcmp(form_name, "keltor") == 0 ? VT_FORM_KELTOR : VT_FORM_MIRRAN;
  phone = read_all("phone.bin");
  pitch = read_all("pitch.bin");
  waveform = read_all(form_file(form));
  speakers = read_all("speakers.bin");
  CHECK_STATUS(vt_voice_load_files(&from_files, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  CHECK_STATUS(vt_voice_load_memory(&from_memory, form, phone.data, phone.size, pitch.data, pitch.size,
                                    waveform.data, waveform.size, speakers.data, speakers.size),
               VT_OK);
  /* The buffers may go as soon as the voice is loaded. */
  memset(phone.data, 0, phone.size);
  memset(waveform.data, 0, waveform.size);
  for (v = 0; v < 2; v++) {
    const vt_voice *voice = v == 0 ? from_files : from_memory;
    uint64_t first, second;
    CHECK(vt_voice_speaker_count(voice) == 2);
    CHECK_STATUS(vt_stream_create(voice, &stream), VT_OK);
    if (row >= 0) {
      CHECK_STATUS(vt_stream_set_speaker_index(stream, row), VT_OK);
    } else {
      explicit_embedding(e);
      CHECK_STATUS(vt_stream_set_speaker_embedding(stream, e), VT_OK);
    }
    CHECK_STATUS(vt_stream_set_pitch_shift(stream, shift), VT_OK);
    first = run_stream(stream);
    CHECK_STATUS(vt_stream_reset(stream), VT_OK);
    second = run_stream(stream);
    if (first != expected || second != expected) {
      fprintf(stderr, "%s (%s voice): digest %016llx, after reset %016llx, recorded %016llx\n", name,
              v == 0 ? "file" : "memory", (unsigned long long)first, (unsigned long long)second, expected);
      failures++;
    }
    vt_stream_destroy(stream);
  }
  vt_voice_destroy(from_files);
  vt_voice_destroy(from_memory);
  free(phone.data);
  free(pitch.data);
  free(waveform.data);
  free(speakers.data);
}

int main(int argc, char **argv) {
  bytes signal;
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: test_capi DIR CASE...\n");
    return 2;
  }
  dir = argv[1];
  signal = read_all("signal.f32");
  signal_hops = (float *)(void *)signal.data;
  hop_count = (int)(signal.size / (VT_IN_HOP_LENGTH * sizeof(float)));

  test_status_and_version();
  test_phone_loading();
  test_speaker_tables();
  test_low_level_chain(VT_FORM_KELTOR);
  test_low_level_chain(VT_FORM_MIRRAN);
  test_voice_failures();
  for (i = 2; i < argc; i++) test_chain_case(argv[i]);

  free(signal.data);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed (%d chain cases)\n", argc - 2);
  return 0;
}

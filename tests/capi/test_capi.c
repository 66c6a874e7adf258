/* The public C API, compiled as C99 against the installed header and
 * library. Checks every status path and compares the chain's output with
 * digests recorded from the Python host's Stream.
 *
 * usage: test_capi DIR CASE=FORM:ROW:SHIFT:DIGEST[:CEILING] ...
 *   DIR holds phone.bin, pitch.bin, keltor.bin, mirran.bin, speakers.bin (two
 *   rows) and signal.f32 (HOPS x 160 float32); ROW -1 means the explicit
 *   embedding (i mod 17 - 8) / 16; DIGEST is the FNV-1a 64 hash of the output;
 *   CEILING, when given, the stream's output ceiling.
 * Prints one line per failed check and exits 1 if any failed. */
#include <valtrea/valtrea.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Incremented by both check macros and by the hand-written comparisons that print their own
   message. A failed check does not stop the run, so one run can report many failures, and main
   turns a nonzero count into exit status 1. */
static int failures = 0;
/* Set from argv[1] by main before the first call of path_of, which puts it in front of every name
   it is given. */
static const char *dir;

/* The do/while wrapper makes the macro one statement, so it can be the unbraced body of a for or
   if. It evaluates the condition once and execution goes on after a failure, so the lines that
   follow run with whatever state is left. */
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

/* The call is evaluated exactly once and its result kept in got_, because most calls checked here
   change state and must not be repeated just to print the message. The expected value appears in
   the message as source text, not as a number. */
#define CHECK_STATUS(call, expected)                                                              \
  do {                                                                                            \
    vt_status got_ = (call);                                                                      \
    if (got_ != (expected)) {                                                                     \
      fprintf(stderr, "%s:%d: %s gave %d (%s), expected %s\n", __FILE__, __LINE__, #call, (int)got_, \
              vt_status_message(got_), #expected);                                                \
      failures++;                                                                                 \
    }                                                                                             \
  } while (0)

/* Joins dir and name in one of eight static buffers taken in turn. One call to vt_voice_load_files
   needs four paths alive at once, which a single buffer could not give. A returned pointer keeps
   its text through the next seven calls; the eighth writes over it. Nothing is to be freed. */
static char *path_of(const char *name) {
  static char buffers[8][4096];
  static int next = 0;
  char *p = buffers[next++ % 8];
  snprintf(p, sizeof buffers[0], "%s/%s", dir, name);
  return p;
}

/* A whole file in heap memory. Whoever receives it from read_all frees data; size does not count
   the extra byte allocated behind the contents. */
typedef struct {
  unsigned char *data;
  size_t size;
} bytes;

/* Reads a file of DIR completely. A file that cannot be opened or read in full ends the program
   with status 2, which keeps unusable test data apart from failed checks, which give 1. */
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
  /* Gives the spare byte a defined value, since the size + 1 load in test_phone_loading offers it
     to the library as part of the input. */
  b.data[b.size] = 0;
  fclose(f);
  return b;
}

/* Creates or overwrites a file of exactly size bytes in DIR, which must therefore be writable. The
   bytes are all the same, because the one use of it is about the length of the file. */
static void write_file(const char *name, size_t size) {
  FILE *f = fopen(path_of(name), "wb");
  size_t i;
  if (f == NULL) exit(2);
  for (i = 0; i < size; i++) fputc(0x3C, f);
  fclose(f);
}

/* Each byte is XORed in before the multiplication, which wraps modulo 2^64. The running hash comes
   in as h, so hashing a signal hop by hop gives the same digest as hashing it in one piece. The
   single byte 'a' from FNV_START gives af63dc4c8601ec8c; size 0 returns h unchanged. */
static uint64_t fnv1a64(const void *data, size_t size, uint64_t h) {
  const unsigned char *p = data;
  size_t i;
  for (i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
/* The standard offset basis of 64-bit FNV. Each new digest has to start from it to be comparable
   with the recorded ones. */
#define FNV_START 0xCBF29CE484222325ull

/* Points into the buffer that main read from signal.f32 and owns. Hop h starts at h *
   VT_IN_HOP_LENGTH. */
static float *signal_hops;
/* Number of whole hops in the signal. stream_input uses it as a modulus, so it must not be 0, and
   the tests that index signal_hops directly go up to hop 39, so the signal needs at least 40 hops. */
static int hop_count;

/* The values run from -0.5 (i = 0) in steps of 1/16 to 0.5 (i = 16) and start again at i = 17.
   Each is a multiple of 1/16 and so exact in a float, which lets another host build the same
   embedding bit for bit. */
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
      /* The failure is already counted here. The 0 stands in place of a digest, so the caller's
         comparison with the recorded one normally reports the case as well. */
      return 0;
    }
    /* The digest covers the raw bytes of the floats, so a change in the last bit, or in the sign
       of a zero, changes it. */
    h = fnv1a64(out, sizeof out, h);
  }
  return h;
}

/* Names the parameter file that fits a form. Any value other than VT_FORM_KELTOR gives mirran.bin. */
static const char *form_file(vt_form form) { return form == VT_FORM_KELTOR ? "keltor.bin" : "mirran.bin"; }

/* Checks that the installed library and the header agree, and that each status has its own text
   rather than the fallback. */
static void test_status_and_version(void) {
  int s;
  /* Reads as "if the number is 100, the string must be 0.1.0". With any other version number this
     line passes, and the next one still compares the number with the header. */
  CHECK(strcmp(vt_version(), "0.1.0") == 0 || vt_version_number() != 100);
  CHECK(vt_version_number() == VT_VERSION_NUMBER);
  CHECK(vt_cpu_supported() == 1);
  /* Relies on the status values being consecutive from VT_OK to VT_ERROR_BAD_MANIFEST. A status
     added after the last one is not covered until this bound is moved. */
  for (s = VT_OK; s <= VT_ERROR_BAD_MANIFEST; s++) {
    const char *m = vt_status_message((vt_status)s);
    CHECK(m != NULL && strlen(m) > 0 && strcmp(m, "unknown status") != 0);
  }
  CHECK(strcmp(vt_status_message((vt_status)1234), "unknown status") == 0);
  /* An input hop and an output hop must last equally long. The cross product tests this in
     integers, with no rounding: 160 samples at 16000 Hz and 240 at 24000 Hz both give 3840000. */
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

  /* The size cases below are built around file.size, so they mean something only if the file has
     exactly the size the header states. */
  CHECK(file.size == VT_PHONE_PARAMETER_BYTES);
  CHECK_STATUS(vt_phone_model_create(NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_create(&from_file), VT_OK);
  CHECK_STATUS(vt_phone_model_create(&from_memory), VT_OK);
  /* The refused loads come before the good one on the same model, which also shows that a failure
     does not keep a model from being loaded later. */
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("missing.bin")), VT_ERROR_CANNOT_OPEN);
  /* On Linux, fopen for reading succeeds on a directory, so this refusal cannot be left to the
     open call alone. The expected status is still that of a failed open. */
  CHECK_STATUS(vt_phone_model_load_file(from_file, dir), VT_ERROR_CANNOT_OPEN);
  /* Relies on pitch.bin being smaller than phone.bin; the length is what gives the wrong file
     away. */
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("pitch.bin")), VT_ERROR_TOO_SMALL);
  CHECK_STATUS(vt_phone_model_load_file(from_file, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_load_file(NULL, path_of("phone.bin")), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_model_load_file(from_file, path_of("phone.bin")), VT_OK);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, NULL, file.size), VT_ERROR_INVALID_ARGUMENT);
  /* A valid pointer with size 0 counts as too small, while a NULL pointer with a real size, on the
     line before, is an invalid argument. */
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, 0), VT_ERROR_TOO_SMALL);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size - 1), VT_ERROR_TOO_SMALL);
  /* One byte beyond the exact size is enough for a refusal. The spare byte from read_all keeps
     this length inside the allocation. */
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size + 1), VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data, file.size), VT_OK);
  /* A failed load after a good one leaves the model as it was. */
  CHECK_STATUS(vt_phone_model_load_memory(from_memory, file.data + 2, file.size - 2), VT_ERROR_TOO_SMALL);

  CHECK_STATUS(vt_phone_context_create(&a), VT_OK);
  CHECK_STATUS(vt_phone_context_create(&b), VT_OK);
  /* The short load above began two bytes into the file, so anything of it copied into the model
     would have shifted its parameters. Five hops that match the model loaded from the file show
     that neither this refusal nor the earlier ones left a trace. */
  for (hop = 0; hop < 5; hop++) {
    const float *in = signal_hops + (size_t)hop * VT_IN_HOP_LENGTH;
    CHECK_STATUS(vt_phone_process(from_file, a, in, out_a), VT_OK);
    CHECK_STATUS(vt_phone_process(from_memory, b, in, out_b), VT_OK);
    CHECK(memcmp(out_a, out_b, sizeof out_a) == 0);
  }
  /* Reset returns a context to a new one's state. */
  CHECK_STATUS(vt_phone_context_reset(a), VT_OK);
  CHECK_STATUS(vt_phone_context_reset(b), VT_OK);
  /* Context a has run five hops and been reset, while b below is destroyed and created anew. Both
     then run the same hop through the same model, so a difference can come only from state that
     the reset left behind. */
  CHECK_STATUS(vt_phone_process(from_file, a, signal_hops, out_a), VT_OK);
  vt_phone_context_destroy(b);
  b = NULL;
  CHECK_STATUS(vt_phone_context_create(&b), VT_OK);
  CHECK_STATUS(vt_phone_process(from_file, b, signal_hops, out_b), VT_OK);
  CHECK(memcmp(out_a, out_b, sizeof out_a) == 0);

  /* Each call has exactly one NULL argument and the others valid, so each check of the library is
     exercised by itself. */
  CHECK_STATUS(vt_phone_process(NULL, a, signal_hops, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, NULL, signal_hops, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, a, NULL, out_a), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_process(from_file, a, signal_hops, NULL), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_phone_context_reset(NULL), VT_ERROR_INVALID_ARGUMENT);

  vt_phone_context_destroy(a);
  vt_phone_context_destroy(b);
  vt_phone_model_destroy(from_file);
  vt_phone_model_destroy(from_memory);
  /* Destroying NULL must be harmless, as free(NULL) is, so that clean-up code needs no tests of
     its own. */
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
  /* The form not under test. It supplies a parameter file of the wrong size and a context of the
     wrong kind. */
  vt_form other = form == VT_FORM_KELTOR ? VT_FORM_MIRRAN : VT_FORM_KELTOR;
  float p[VT_PHONE_CHANNELS], f[VT_PITCH_FEATURES], e[VT_SPEAKER_EMBEDDING_CHANNELS];
  float by_hand[VT_OUT_HOP_LENGTH], by_stream[VT_OUT_HOP_LENGTH];
  int32_t q = 0;
  int hop;

  CHECK_STATUS(vt_phone_model_create(&phone), VT_OK);
  CHECK_STATUS(vt_pitch_model_create(&pitch), VT_OK);
  CHECK_STATUS(vt_waveform_model_create(form, &waveform), VT_OK);
  /* 7 is not a form. The refused call gets the address of a live model pointer and must leave it
     alone, since the next line and the rest of the test go on using waveform. */
  CHECK_STATUS(vt_waveform_model_create((vt_form)7, &waveform), VT_ERROR_INVALID_ARGUMENT);
  CHECK(vt_waveform_model_form(waveform) == form);
  CHECK_STATUS(vt_phone_model_load_file(phone, path_of("phone.bin")), VT_OK);
  CHECK_STATUS(vt_pitch_model_load_file(pitch, path_of("pitch.bin")), VT_OK);
  /* The two forms' files differ in length: mirran.bin is too small for a keltor model, and
     keltor.bin too large for a mirran one. The right file is loaded into the same model straight
     afterwards. */
  CHECK_STATUS(vt_waveform_model_load_file(waveform, path_of(form_file(other))),
               form == VT_FORM_KELTOR ? VT_ERROR_TOO_SMALL : VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_waveform_model_load_file(waveform, path_of(form_file(form))), VT_OK);
  CHECK_STATUS(vt_phone_context_create(&pc), VT_OK);
  CHECK_STATUS(vt_pitch_context_create(&qc), VT_OK);
  CHECK_STATUS(vt_waveform_context_create(form, &wc), VT_OK);
  CHECK_STATUS(vt_waveform_context_create(other, &foreign), VT_OK);
  CHECK_STATUS(vt_waveform_context_create((vt_form)-1, &foreign), VT_ERROR_INVALID_ARGUMENT);

  /* The voice loads the same files separately from the three models above, so the two chains share
     no model or context and agree only if they compute the same thing. */
  CHECK_STATUS(vt_voice_load_files(&voice, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  CHECK(vt_voice_form(voice) == form);
  CHECK_STATUS(vt_stream_create(voice, &stream), VT_OK);
  CHECK_STATUS(vt_voice_speaker_embedding(voice, 1, e), VT_OK);
  /* The table has rows 0 and 1, so 2 is the first index past the end. The refusal must leave e as
     it was, because e still has to hold row 1 for the chain by hand. */
  CHECK_STATUS(vt_voice_speaker_embedding(voice, 2, e), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_stream_set_speaker_index(stream, 1), VT_OK);

  /* The contexts carry state from hop to hop, so a difference that starts small has twenty hops in
     which to show. The stream has been given no pitch shift and no ceiling; its defaults must
     therefore pass the pitch bin and the output on unchanged. */
  for (hop = 0; hop < 20; hop++) {
    const float *in = signal_hops + (size_t)hop * VT_IN_HOP_LENGTH;
    CHECK_STATUS(vt_phone_process(phone, pc, in, p), VT_OK);
    CHECK_STATUS(vt_pitch_process(pitch, qc, in, &q, f), VT_OK);
    CHECK(q >= 0 && q < VT_PITCH_BINS);
    /* Refusals leave the context as it was: the hop below still matches. */
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, -1, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    /* VT_PITCH_BINS is the first bin past the end, and -1 above is the last one before the start,
       so both edges of the valid range are tested. */
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, VT_PITCH_BINS, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, foreign, p, q, f, e, by_hand), VT_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, q, f, NULL, by_hand), VT_ERROR_INVALID_ARGUMENT);
    /* This is the one accepted waveform call of the hop, and it must stay after the refusals. Had
       one of them advanced wc, the comparison with the stream below would fail at this hop or a
       later one. */
    CHECK_STATUS(vt_waveform_process(waveform, wc, p, q, f, e, by_hand), VT_OK);
    CHECK_STATUS(vt_stream_process(stream, in, by_stream), VT_OK);
    CHECK(memcmp(by_hand, by_stream, sizeof by_hand) == 0);
  }
  CHECK_STATUS(vt_pitch_process(pitch, qc, signal_hops, NULL, f), VT_ERROR_INVALID_ARGUMENT);

  /* The stream is destroyed before the voice it was created from, and the contexts before their
     models. */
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
  /* Starts at a value that no count can have, so a call that returns VT_OK without writing rows is
     noticed. */
  int32_t rows = -1;
  float e[2 * VT_SPEAKER_EMBEDDING_CHANNELS];
  bytes table = read_all("speakers.bin");
  CHECK_STATUS(vt_speaker_file_count(path_of("speakers.bin"), &rows), VT_OK);
  CHECK(rows == 2);
  CHECK_STATUS(vt_speaker_memory_count(table.data, table.size, &rows), VT_OK);
  CHECK(rows == 2);
  /* 513 bytes is not a whole number of rows. The file stays in DIR and test_voice_failures loads
     it again, so this test has to run before that one. */
  write_file("ragged.bin", 513);
  CHECK_STATUS(vt_speaker_file_count(path_of("ragged.bin"), &rows), VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_speaker_file_count(path_of("missing.bin"), &rows), VT_ERROR_CANNOT_OPEN);
  CHECK_STATUS(vt_speaker_file_count(NULL, &rows), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_speaker_memory_count(table.data, 511, &rows), VT_ERROR_INVALID_SIZE);
  /* The file holds two rows and e has room for two. Asking for three is refused as a size mismatch
     rather than answered with the rows that exist. */
  CHECK_STATUS(vt_speaker_file_read(path_of("speakers.bin"), e, 3), VT_ERROR_INVALID_SIZE);
  CHECK_STATUS(vt_speaker_memory_read(table.data, table.size, e, 2), VT_OK);
  /* A negative row count is an invalid argument, unlike a count that merely does not fit the
     table, which gives VT_ERROR_INVALID_SIZE. */
  CHECK_STATUS(vt_speaker_memory_read(table.data, table.size, e, -1), VT_ERROR_INVALID_ARGUMENT);
  /* A FIFO is refused without blocking. */
  if (mkfifo(path_of("fifo"), 0600) == 0) {
    /* Opening a FIFO for reading normally waits until some process opens it for writing. None does
       here, so a loader that simply opened the path would hang the whole test run. */
    CHECK_STATUS(vt_speaker_file_count(path_of("fifo"), &rows), VT_ERROR_CANNOT_OPEN);
    /* Removed so that the next run in the same directory can create it again; mkfifo fails on an
       existing name, and the check would then be skipped. */
    unlink(path_of("fifo"));
  }
  free(table.data);
}

/* Voice loading from files and memory, its failures, and the streams' own
 * status paths. */
static void test_voice_failures(void) {
  /* The address serves only as a value that is not NULL and is never used as a voice. Starting
     from NULL would not show whether a failed load writes the pointer. */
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
  /* A keltor file offered as the mirran form. The form argument decides which size is expected,
     and keltor.bin is the larger of the two. */
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_MIRRAN, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("speakers.bin")),
               VT_ERROR_TOO_LARGE);
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_KELTOR, NULL, path_of("pitch.bin"), path_of("keltor.bin"),
                                   path_of("speakers.bin")),
               VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_voice_load_files(NULL, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("speakers.bin")),
               VT_ERROR_INVALID_ARGUMENT);
  /* NULL with size 0 for the speaker table is allowed, as the next load shows, so the pitch data
     one byte short is the only reason for this refusal. */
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
  /* Without a speaker table there is no default embedding, so a new stream cannot run yet. The
     same call succeeds below once an embedding has been set. */
  CHECK_STATUS(vt_stream_process(stream, signal_hops, out), VT_ERROR_NOT_LOADED);
  /* With zero rows even index 0 is out of range. */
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
#define BATCH_STREAMS 19 /* a full group of VT_BATCH_MAX and a part of one */

/* Input of stream r at hop h: a different stretch of the signal per stream. */
static const float *stream_input(int r, int hop) {
  /* Each stream is seven hops ahead of the one before it, and the index wraps at the end of the
     signal: with 100 hops, stream 2 at hop 3 reads hop 17, and stream 18 at hop 4 reads hop 130
     mod 100 = 30. */
  return signal_hops + (size_t)((hop + 7 * r) % hop_count) * VT_IN_HOP_LENGTH;
}

/* vt_streams_process against vt_stream_process: streams of different ages,
 * speakers and pitch shifts, two groups; refusals advance no stream. */
static void test_streams_batch(vt_form form) {
  vt_voice *voice = NULL, *other = NULL, *bare = NULL;
  vt_stream *alone[BATCH_STREAMS], *together[BATCH_STREAMS], *mixed[2], *unloaded = NULL;
  /* Static storage keeps these two buffers off the stack. Both are laid out as one row per stream,
     in the order of the stream array passed to the batch call. */
  static float in[BATCH_STREAMS * VT_IN_HOP_LENGTH], out[BATCH_STREAMS * VT_OUT_HOP_LENGTH];
  float want[VT_OUT_HOP_LENGTH], e[VT_SPEAKER_EMBEDDING_CHANNELS];
  bytes phone_file, pitch_file, waveform_file;
  int r, hop, set;

  CHECK_STATUS(vt_voice_load_files(&voice, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  /* Loaded from the same files as the first voice, so the two differ only in being separate
     objects. Mixing their streams must be refused for that reason alone, not because their
     parameters differ. */
  CHECK_STATUS(vt_voice_load_files(&other, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  explicit_embedding(e);
  for (r = 0; r < BATCH_STREAMS; r++) {
    /* Set 0 prepares the stream that runs alone and set 1 its twin for the batch. Both go through
       the same calls, so any later difference comes from the batch. */
    for (set = 0; set < 2; set++) {
      vt_stream **s = set == 0 ? &alone[r] : &together[r];
      CHECK_STATUS(vt_stream_create(voice, s), VT_OK);
      if (r % 3 == 2) {
        CHECK_STATUS(vt_stream_set_speaker_embedding(*s, e), VT_OK);
      } else {
        /* r % 3 is 0 or 1 here, the two rows of the table. Together with the explicit embedding
           for 2, neighbouring streams in a batch have different speakers. */
        CHECK_STATUS(vt_stream_set_speaker_index(*s, r % 3), VT_OK);
      }
      /* Gives shifts of -80, -40, 0, 40 and 80 in turn as r runs through 0 to 4, then repeats. */
      CHECK_STATUS(vt_stream_set_pitch_shift(*s, (r % 5 - 2) * 40), VT_OK);
      /* Runs 0 to 3 hops one stream at a time, so the streams enter the batch at different ages.
         The output is not needed, and out merely takes it. */
      for (hop = 0; hop < r % 4; hop++) CHECK_STATUS(vt_stream_process(*s, stream_input(r, hop), out), VT_OK);
    }
  }
  CHECK_STATUS(vt_stream_create(other, &mixed[1]), VT_OK);
  /* This is the same stream as together[0], not a new one, so only mixed[1] has to be destroyed
     separately at the end. */
  mixed[0] = together[0];
  phone_file = read_all("phone.bin");
  pitch_file = read_all("pitch.bin");
  waveform_file = read_all(form_file(form));
  CHECK_STATUS(vt_voice_load_memory(&bare, form, phone_file.data, phone_file.size, pitch_file.data, pitch_file.size,
                                    waveform_file.data, waveform_file.size, NULL, 0),
               VT_OK);
  free(phone_file.data);
  free(pitch_file.data);
  free(waveform_file.data);
  /* Gets no embedding, and its voice has no speakers, so it serves as the stream that is not ready
     to run. */
  CHECK_STATUS(vt_stream_create(bare, &unloaded), VT_OK);

  /* The numbering goes on after the warm-up, which used hops 0 to 2 at most. */
  for (hop = 4; hop < 12; hop++) {
    for (r = 0; r < BATCH_STREAMS; r++) memcpy(in + r * VT_IN_HOP_LENGTH, stream_input(r, hop), sizeof(float) * VT_IN_HOP_LENGTH);
    /* By hop 6 the batched streams have state from two batch calls. Should a refused call advance
       one, its output would differ from its twin's at this hop or later. */
    if (hop == 6) { /* refusals first: none may advance a stream */
      vt_stream *twice[3];
      twice[0] = together[0];
      twice[1] = together[1];
      /* The repeated stream is not next to its first occurrence, so a test of neighbours alone
         would not find it. */
      twice[2] = together[0];
      CHECK_STATUS(vt_streams_process(twice, 3, in, out), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_streams_process(mixed, 2, in, out), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_streams_process(together, BATCH_STREAMS, NULL, out), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_streams_process(NULL, 1, in, out), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_streams_process(&unloaded, 1, in, out), VT_ERROR_NOT_LOADED);
      /* An empty batch succeeds even with NULL for every pointer, whereas a NULL stream array with
         count 1, above, is refused. */
      CHECK_STATUS(vt_streams_process(NULL, 0, NULL, NULL), VT_OK);
    }
    CHECK_STATUS(vt_streams_process(together, BATCH_STREAMS, in, out), VT_OK);
    for (r = 0; r < BATCH_STREAMS; r++) {
      CHECK_STATUS(vt_stream_process(alone[r], stream_input(r, hop), want), VT_OK);
      /* Compared by bits, without tolerance: the batch call promises the same result as single
         calls. The message is written by hand because CHECK could not say which stream and hop
         differ. */
      if (memcmp(want, out + r * VT_OUT_HOP_LENGTH, sizeof want) != 0) {
        fprintf(stderr, "vt_streams_process: stream %d differs from vt_stream_process at hop %d\n", r, hop);
        failures++;
      }
    }
  }
  for (r = 0; r < BATCH_STREAMS; r++) {
    vt_stream_destroy(alone[r]);
    vt_stream_destroy(together[r]);
  }
  vt_stream_destroy(mixed[1]);
  vt_stream_destroy(unloaded);
  vt_voice_destroy(voice);
  vt_voice_destroy(other);
  vt_voice_destroy(bare);
}

/* The three model batch calls against their one-hop calls, and their refusals. */
static void test_model_batches(vt_form form) {
  /* An enum constant is a constant expression in C, which a const int is not, so the arrays below
     have a fixed size and are not variable-length arrays. */
  enum { N = 3 };
  vt_phone_model *phone = NULL;
  vt_pitch_model *pitch = NULL;
  vt_waveform_model *waveform = NULL;
  /* In these arrays the first index is 0 for the streams advanced one call at a time and 1 for
     those advanced by batch calls. */
  vt_phone_context *pc[2][N];
  vt_pitch_context *qc[2][N];
  vt_waveform_context *wc[2][N], *foreign = NULL;
  float in[N * VT_IN_HOP_LENGTH], p[2][N * VT_PHONE_CHANNELS], f[2][N * VT_PITCH_FEATURES];
  float e[N * VT_SPEAKER_EMBEDDING_CHANNELS], o[2][N * VT_OUT_HOP_LENGTH];
  int32_t q[2][N];
  int r, hop, set;

  CHECK_STATUS(vt_phone_model_create(&phone), VT_OK);
  CHECK_STATUS(vt_pitch_model_create(&pitch), VT_OK);
  CHECK_STATUS(vt_waveform_model_create(form, &waveform), VT_OK);
  CHECK_STATUS(vt_phone_model_load_file(phone, path_of("phone.bin")), VT_OK);
  CHECK_STATUS(vt_pitch_model_load_file(pitch, path_of("pitch.bin")), VT_OK);
  CHECK_STATUS(vt_waveform_model_load_file(waveform, path_of(form_file(form))), VT_OK);
  CHECK_STATUS(vt_waveform_context_create(form == VT_FORM_KELTOR ? VT_FORM_MIRRAN : VT_FORM_KELTOR, &foreign), VT_OK);
  for (set = 0; set < 2; set++) {
    for (r = 0; r < N; r++) {
      CHECK_STATUS(vt_phone_context_create(&pc[set][r]), VT_OK);
      CHECK_STATUS(vt_pitch_context_create(&qc[set][r]), VT_OK);
      CHECK_STATUS(vt_waveform_context_create(form, &wc[set][r]), VT_OK);
    }
  }
  /* Values from -11/32 to 11/32, exact in a float. The pattern runs on across the rows, so the
     streams get different embeddings unless the channel count is a multiple of 23. */
  for (r = 0; r < N * VT_SPEAKER_EMBEDDING_CHANNELS; r++) e[r] = (float)(r % 23 - 11) / 32.0f;
  for (hop = 0; hop < 6; hop++) {
    for (r = 0; r < N; r++) {
      memcpy(in + r * VT_IN_HOP_LENGTH, stream_input(r, hop), sizeof(float) * VT_IN_HOP_LENGTH);
      CHECK_STATUS(vt_phone_process(phone, pc[0][r], in + r * VT_IN_HOP_LENGTH, p[0] + r * VT_PHONE_CHANNELS), VT_OK);
      CHECK_STATUS(vt_pitch_process(pitch, qc[0][r], in + r * VT_IN_HOP_LENGTH, &q[0][r], f[0] + r * VT_PITCH_FEATURES),
                   VT_OK);
      CHECK_STATUS(vt_waveform_process(waveform, wc[0][r], p[0] + r * VT_PHONE_CHANNELS, q[0][r],
                                       f[0] + r * VT_PITCH_FEATURES, e + r * VT_SPEAKER_EMBEDDING_CHANNELS,
                                       o[0] + r * VT_OUT_HOP_LENGTH),
                   VT_OK);
    }
    /* The batch side feeds its own phone and pitch results into its waveform call, as the single
       calls do. The arrays are compared stage by stage below, so the first one that differs tells
       where the two sides part. */
    CHECK_STATUS(vt_phone_process_batch(phone, pc[1], N, in, p[1]), VT_OK);
    CHECK_STATUS(vt_pitch_process_batch(pitch, qc[1], N, in, q[1], f[1]), VT_OK);
    if (hop == 2) { /* refused before any context is touched */
      vt_waveform_context *twice[N];
      int32_t bad[N];
      twice[0] = wc[1][0];
      twice[1] = wc[1][1];
      twice[2] = wc[1][0];
      memcpy(bad, q[1], sizeof bad);
      /* Only the last stream's pitch is out of range. Code that checked each stream just before
         running it would already have advanced the first two, and the accepted call below would
         then give different output. */
      bad[2] = VT_PITCH_BINS;
      CHECK_STATUS(vt_waveform_process_batch(waveform, wc[1], N, p[1], bad, f[1], e, o[1]), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_waveform_process_batch(waveform, twice, N, p[1], q[1], f[1], e, o[1]), VT_ERROR_INVALID_ARGUMENT);
      /* The array now holds two good contexts and, in the last place, one of the other form, so
         again the fault is found only if the whole batch is checked first. */
      twice[2] = foreign;
      CHECK_STATUS(vt_waveform_process_batch(waveform, twice, N, p[1], q[1], f[1], e, o[1]), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_phone_process_batch(phone, pc[1], N, NULL, p[1]), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_pitch_process_batch(NULL, qc[1], N, in, q[1], f[1]), VT_ERROR_INVALID_ARGUMENT);
      /* A batch of zero succeeds with NULL arrays, just as vt_streams_process does. */
      CHECK_STATUS(vt_phone_process_batch(phone, NULL, 0, NULL, NULL), VT_OK);
    }
    CHECK_STATUS(vt_waveform_process_batch(waveform, wc[1], N, p[1], q[1], f[1], e, o[1]), VT_OK);
    CHECK(memcmp(p[0], p[1], sizeof p[0]) == 0);
    CHECK(memcmp(q[0], q[1], sizeof q[0]) == 0);
    CHECK(memcmp(f[0], f[1], sizeof f[0]) == 0);
    CHECK(memcmp(o[0], o[1], sizeof o[0]) == 0);
  }
  for (set = 0; set < 2; set++) {
    for (r = 0; r < N; r++) {
      vt_phone_context_destroy(pc[set][r]);
      vt_pitch_context_destroy(qc[set][r]);
      vt_waveform_context_destroy(wc[set][r]);
    }
  }
  vt_waveform_context_destroy(foreign);
  vt_waveform_model_destroy(waveform);
  vt_pitch_model_destroy(pitch);
  vt_phone_model_destroy(phone);
}

/* What the header says vt_input_clean does to one sample. */
static float cleaned(float x) {
  /* Values within the limits, both ends included, are returned with their bits unchanged,
     subnormals among them. NaN fails both comparisons and goes on to the next line. */
  if (x >= -VT_INPUT_LIMIT && x <= VT_INPUT_LIMIT) return x;
  /* Only NaN differs from itself, and only an infinity lies beyond FLT_MAX. These become 0, since
     they carry no usable level. */
  if (x != x || x > FLT_MAX || x < -FLT_MAX) return 0.0f;
  /* What is left is finite but too large, and is held to the limit with its sign: 1e17 becomes
     VT_INPUT_LIMIT and -FLT_MAX becomes -VT_INPUT_LIMIT. */
  return x > 0.0f ? VT_INPUT_LIMIT : -VT_INPUT_LIMIT;
}

/* x - x is 0 for every finite value and NaN otherwise, and NaN compares unequal to 0. This needs
   ordinary IEEE arithmetic; with compiler options that assume there are no NaNs the test could be
   folded away. */
static int all_finite(const float *x, size_t n) {
  size_t i;
  for (i = 0; i < n; i++) {
    if (!(x[i] - x[i] == 0.0f)) return 0; /* NaN for NaN and infinities */
  }
  return 1;
}

/* Bad samples at the chain, one hop of each kind among ordinary samples: a
 * stream given the hop gives bit for bit what a stream given the header's
 * replacements gives, finite throughout; the caller's buffer is left alone,
 * the count is exact, and a batch does the same as single streams. */
static void test_bad_input(vt_form form) {
  /* Finite values that are too large, the largest finite floats, infinities and NaN, then values
     that are odd but allowed: two subnormals and the exact limits. The last entry is the next
     float after 65536. */
  static const float bad[] = {1e17f, -1e20f, FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN,
                              1e-40f, -1.4e-45f, VT_INPUT_LIMIT, -VT_INPUT_LIMIT, 65536.0078125f};
  const size_t kinds = sizeof bad / sizeof bad[0];
  /* Ten ordinary hops come before the bad one and 29 after it, so damage to the state that a
     stream carries along would still be seen long after the bad samples have passed. */
  const int bad_hop = 10, hops = 40;
  vt_voice *voice = NULL;
  /* given[0] hears the bad hop, replaced hears the same hop already cleaned, and given[1] hears
     the plain signal throughout. The batched pair repeats given[0] and given[1] in one call, which
     shows that a bad stream does not disturb its neighbour. */
  vt_stream *given[2] = {NULL, NULL}, *replaced = NULL, *batched[2] = {NULL, NULL};
  float hop_in[VT_IN_HOP_LENGTH], copy_in[VT_IN_HOP_LENGTH], want_in[VT_IN_HOP_LENGTH];
  float out[VT_OUT_HOP_LENGTH], want[VT_OUT_HOP_LENGTH], clean_out[VT_OUT_HOP_LENGTH];
  float pair_in[2 * VT_IN_HOP_LENGTH], pair_out[2 * VT_OUT_HOP_LENGTH];
  float table[sizeof bad / sizeof bad[0]];
  size_t k, i, expected_count = 0;
  int hop;

  /* vt_input_clean works in place, so it gets a copy and the original values stay available for
     comparison. */
  memcpy(table, bad, sizeof table);
  for (k = 0; k < kinds; k++) {
    /* Written as the negation of "within the limits" so that NaN, for which every comparison is
       false, is counted too. */
    if (!(bad[k] >= -VT_INPUT_LIMIT && bad[k] <= VT_INPUT_LIMIT)) expected_count++;
  }
  CHECK(vt_input_clean(table, kinds) == expected_count);
  for (k = 0; k < kinds; k++) {
    const float want_k = cleaned(bad[k]);
    /* Comparing bytes rather than values also catches a zero of the wrong sign. */
    CHECK(memcmp(&table[k], &want_k, sizeof want_k) == 0);
  }
  CHECK(vt_input_clean(NULL, 0) == 0);
  CHECK(vt_stream_replaced_samples(NULL) == 0);
  CHECK_STATUS(vt_stream_set_output_ceiling(NULL, 0.5f), VT_ERROR_INVALID_ARGUMENT);

  CHECK_STATUS(vt_voice_load_files(&voice, form, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of(form_file(form)), path_of("speakers.bin")),
               VT_OK);
  for (k = 0; k < kinds; k++) {
    size_t count = 0;
    CHECK_STATUS(vt_stream_create(voice, &given[0]), VT_OK);
    CHECK_STATUS(vt_stream_create(voice, &given[1]), VT_OK);
    CHECK_STATUS(vt_stream_create(voice, &replaced), VT_OK);
    CHECK_STATUS(vt_stream_create(voice, &batched[0]), VT_OK);
    CHECK_STATUS(vt_stream_create(voice, &batched[1]), VT_OK);
    /* These refusals do not depend on the kind of bad sample, so one pass over them is enough. The
       accepted ceiling set below then applies to the same stream. */
    if (k == 0) {
      CHECK_STATUS(vt_stream_set_output_ceiling(replaced, -0.5f), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_stream_set_output_ceiling(replaced, 1.5f), VT_ERROR_INVALID_ARGUMENT);
      CHECK_STATUS(vt_stream_set_output_ceiling(replaced, NAN), VT_ERROR_INVALID_ARGUMENT);
    }
    /* The batch keeps each stream's own ceiling, as single streams do. */
    CHECK_STATUS(vt_stream_set_output_ceiling(given[0], 0.25f), VT_OK);
    CHECK_STATUS(vt_stream_set_output_ceiling(replaced, 0.25f), VT_OK);
    CHECK_STATUS(vt_stream_set_output_ceiling(batched[0], 0.25f), VT_OK);
    for (hop = 0; hop < hops; hop++) {
      memcpy(hop_in, signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, sizeof hop_in);
      memcpy(want_in, hop_in, sizeof hop_in);
      if (hop == bad_hop) {
        /* Every third sample, so bad and ordinary samples alternate within the hop: indices 0, 3,
           ... 159, which is 54 of 160. */
        for (i = 0; i < VT_IN_HOP_LENGTH; i += 3) {
          hop_in[i] = bad[k];
          want_in[i] = cleaned(bad[k]);
          /* Adds one for each sample that has to be replaced: 54 in all for NaN or 1e17, and none
             for the subnormals and the exact limits, which pass through. */
          count += !(bad[k] >= -VT_INPUT_LIMIT && bad[k] <= VT_INPUT_LIMIT);
        }
      }
      memcpy(copy_in, hop_in, sizeof hop_in);
      CHECK_STATUS(vt_stream_process(given[0], hop_in, out), VT_OK);
      /* The input must come back unaltered: the stream may clean its own copy but not the caller's
         samples. */
      CHECK(memcmp(copy_in, hop_in, sizeof hop_in) == 0);
      CHECK_STATUS(vt_stream_process(replaced, want_in, want), VT_OK);
      CHECK_STATUS(vt_stream_process(given[1], signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, clean_out), VT_OK);
      memcpy(pair_in, hop_in, sizeof hop_in);
      memcpy(pair_in + VT_IN_HOP_LENGTH, signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, sizeof hop_in);
      CHECK_STATUS(vt_streams_process(batched, 2, pair_in, pair_out), VT_OK);
      /* Applies to given[0], whose ceiling is 0.25. given[1] and batched[1] are left without one,
         so a batch that used one stream's ceiling for both would fail the comparison with
         clean_out. */
      for (i = 0; i < VT_OUT_HOP_LENGTH; i++) CHECK(out[i] <= 0.25f && out[i] >= -0.25f);
      if (memcmp(out, want, sizeof out) != 0 || !all_finite(out, VT_OUT_HOP_LENGTH) ||
          memcmp(pair_out, out, sizeof out) != 0 || memcmp(pair_out + VT_OUT_HOP_LENGTH, clean_out, sizeof out) != 0) {
        fprintf(stderr, "bad sample %g (kind %d): hop %d differs from the replaced input's or is not finite\n",
                (double)bad[k], (int)k, hop);
        failures++;
        /* State carries over between hops, so after the first difference the later hops would most
           likely only repeat the message. The counts and the clean-up below still run. */
        break;
      }
    }
    /* The single and the batch path must both report exactly the samples they replaced, and the
       streams that heard only usable samples must report none. */
    CHECK(vt_stream_replaced_samples(given[0]) == count && vt_stream_replaced_samples(batched[0]) == count);
    CHECK(vt_stream_replaced_samples(replaced) == 0 && vt_stream_replaced_samples(batched[1]) == 0);
    CHECK_STATUS(vt_stream_reset(given[0]), VT_OK);
    /* A reset clears the count along with the stream's state. */
    CHECK(vt_stream_replaced_samples(given[0]) == 0);
    vt_stream_destroy(given[0]);
    vt_stream_destroy(given[1]);
    vt_stream_destroy(replaced);
    vt_stream_destroy(batched[0]);
    vt_stream_destroy(batched[1]);
  }
  vt_voice_destroy(voice);
}

/* Runs one recorded case four times: through a voice from files and a voice from memory, each
   before and after a reset. The digest has to be the recorded one each time. */
static void test_chain_case(const char *spec) {
  char name[64], form_name[16];
  int row = 0, shift = 0, fields;
  unsigned long long expected = 0;
  float ceiling = 0.0f;
  vt_form form;
  vt_voice *from_files = NULL, *from_memory = NULL;
  vt_stream *stream = NULL;
  float e[VT_SPEAKER_EMBEDDING_CHANNELS];
  bytes phone, pitch, waveform, speakers;
  int v;

  /* The widths 63 and 15 leave room for the terminating zero in name and form_name. For example,
     "a=keltor:-1:40:1f" sets five fields: row -1, shift 40, digest 0x1f, and ceiling stays at 0.
     With ":0.5" appended there are six. */
  fields = sscanf(spec, "%63[^=]=%15[^:]:%d:%d:%llx:%f", name, form_name, &row, &shift, &expected, &ceiling);
  if (fields != 5 && fields != 6) {
    fprintf(stderr, "bad case %s\n", spec);
    exit(2);
  }
  /* Any form name other than "keltor" is taken as mirran, so a misspelt name shows up as a wrong
     digest and not as a bad case. */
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
  /* Zeroing the buffers instead of freeing them keeps the memory valid, so a voice that still read
     from it would give a wrong digest rather than undefined behaviour. */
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
    /* The setter is called even when the case names no ceiling; 0 is accepted and must then match
       a digest recorded without one. */
    CHECK_STATUS(vt_stream_set_output_ceiling(stream, ceiling), VT_OK);
    first = run_stream(stream);
    CHECK_STATUS(vt_stream_reset(stream), VT_OK);
    /* Speaker, shift and ceiling are not set again after the reset. The second digest can match
       only if the reset clears the signal state and keeps these settings. */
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

/* A model directory NAME under DIR whose manifest is the standard one with
 * one entry's value replaced (key NULL: none); file names relative to the
 * directory's parent, where the model files are. */
static const char *model_dir(const char *name, const char *key, const char *value) {
  static const char *keys[] = {"form", "name", "phone", "pitch", "waveform", "speakers", "speaker_names",
                               "delay_hops", "output_ceiling"};
  static const char *standard[] = {"\"keltor\"", "\"Two voices\"", "\"../phone.bin\"", "\"../pitch.bin\"",
                                   "\"../keltor.bin\"", "\"../speakers.bin\"", "[\"alto\", \"bass\"]", "3", "0.5"};
  const char *d = path_of(name);
  /* Large enough for the longest path that path_of can return, 4095 characters, plus
     "/valtrea.toml" and the terminating zero. */
  char manifest[4200];
  FILE *f;
  size_t k;
  /* The result is not checked because the directory may be left from an earlier run. If it could
     not be made at all, the fopen below fails and ends the program. */
  mkdir(d, 0700);
  snprintf(manifest, sizeof manifest, "%s/valtrea.toml", d);
  f = fopen(manifest, "wb");
  if (f == NULL) exit(2);
  fputs("# a test model\n", f);
  for (k = 0; k < sizeof keys / sizeof keys[0]; k++) {
    /* The value is written as it stands, so callers supply the TOML quotes and brackets
       themselves. This also lets a case write a broken value, such as a string without its closing
       quote. */
    fprintf(f, "%s = %s\n", keys[k], key != NULL && strcmp(key, keys[k]) == 0 ? value : standard[k]);
  }
  fclose(f);
  /* The pointer belongs to the rotating buffers of path_of, so its text lasts only until eight
     more paths have been made. */
  return d;
}

/* Loading a model directory: the voice, its names and delay, and for each
 * kind of failure the status and the detail naming the file. */
static void test_model_directories(void) {
  /* Each row replaces one manifest entry and states what the load must report. path_end is only
     the end of the path, because DIR differs from run to run, and reason needs only to occur
     somewhere in the message. */
  static const struct {
    const char *key, *value;
    vt_status status;
    vt_model_file file;
    const char *path_end, *reason;
  } bad[] = {
      {"phone", "\"../absent.bin\"", VT_ERROR_CANNOT_OPEN, VT_MODEL_FILE_PHONE, "/absent.bin", "phone file: cannot open"},
      {"pitch", "\"../phone.bin\"", VT_ERROR_TOO_LARGE, VT_MODEL_FILE_PITCH, "/phone.bin", "pitch file: "},
      {"waveform", "\"../mirran.bin\"", VT_ERROR_TOO_SMALL, VT_MODEL_FILE_WAVEFORM, "/mirran.bin", "waveform file: "},
      {"speakers", "\"../signal.f32\"", VT_ERROR_INVALID_SIZE, VT_MODEL_FILE_SPEAKERS, "/signal.f32", "speaker file: "},
      {"delay_hops", "51", VT_ERROR_BAD_MANIFEST, VT_MODEL_FILE_MANIFEST, "/valtrea.toml",
       "line 9: 'delay_hops' must be a whole number of hops from 0 to 50"},
      {"form", "\"keltor", VT_ERROR_BAD_MANIFEST, VT_MODEL_FILE_MANIFEST, "/valtrea.toml", "line 2: not valid TOML"},
      {"speaker_names", "[\"alto\"]", VT_ERROR_BAD_MANIFEST, VT_MODEL_FILE_MANIFEST, "/valtrea.toml",
       "'speaker_names' lists 1 names for 2 speakers"},
      {"output_ceiling", "1.5", VT_ERROR_BAD_MANIFEST, VT_MODEL_FILE_MANIFEST, "/valtrea.toml",
       "line 10: 'output_ceiling' must be a level above 0 and at most 1.0"},
  };
  vt_voice *voice = NULL;
  vt_load_error detail;
  size_t i;
  const char *good = model_dir("model_good", NULL, NULL);

  CHECK_STATUS(vt_voice_load_directory(&voice, good, &detail), VT_OK);
  CHECK(voice != NULL && vt_voice_form(voice) == VT_FORM_KELTOR && vt_voice_speaker_count(voice) == 2);
  CHECK(vt_voice_delay_hops(voice) == 3);
  CHECK(strcmp(vt_voice_name(voice), "Two voices") == 0);
  CHECK(vt_voice_speaker_name(voice, 0) != NULL && strcmp(vt_voice_speaker_name(voice, 0), "alto") == 0);
  CHECK(vt_voice_speaker_name(voice, 1) != NULL && strcmp(vt_voice_speaker_name(voice, 1), "bass") == 0);
  /* The valid indices are 0 and 1; one past each end gives NULL rather than a neighbouring name. */
  CHECK(vt_voice_speaker_name(voice, 2) == NULL && vt_voice_speaker_name(voice, -1) == NULL);
  CHECK(vt_voice_output_ceiling(voice) == 0.5f);
  {
    /* Its streams keep the ceiling it declares, as a stream told it does. */
    vt_voice *plain = NULL;
    /* declared takes its ceiling from the manifest of its voice, while told comes from a voice
       without one and is given 0.5 by hand. Equal bits show that both ways lead to the same
       processing. */
    vt_stream *declared = NULL, *told = NULL;
    float a[VT_OUT_HOP_LENGTH], b[VT_OUT_HOP_LENGTH];
    int hop, k, loud = 0;
    CHECK_STATUS(vt_voice_load_files(&plain, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                     path_of("keltor.bin"), path_of("speakers.bin")),
                 VT_OK);
    CHECK_STATUS(vt_stream_create(voice, &declared), VT_OK);
    CHECK_STATUS(vt_stream_create(plain, &told), VT_OK);
    CHECK_STATUS(vt_stream_set_output_ceiling(told, 0.5f), VT_OK);
    for (hop = 0; hop < 40; hop++) {
      CHECK_STATUS(vt_stream_process(declared, signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, a), VT_OK);
      CHECK_STATUS(vt_stream_process(told, signal_hops + (size_t)hop * VT_IN_HOP_LENGTH, b), VT_OK);
      CHECK(memcmp(a, b, sizeof a) == 0);
      for (k = 0; k < VT_OUT_HOP_LENGTH; k++) {
        CHECK(a[k] <= 0.5f && a[k] >= -0.5f);
        /* Counts samples above 0.4375, seven eighths of the ceiling of 0.5. Without any of them
           the comparison above would say nothing about how loud samples are treated. */
        loud += a[k] > 0.4375f || a[k] < -0.4375f;
      }
    }
    CHECK(loud > 0); /* the random model's output passes the knee: the bend was used */
    vt_stream_destroy(declared);
    vt_stream_destroy(told);
    vt_voice_destroy(plain);
  }
  vt_voice_destroy(voice);
  voice = NULL;
  /* The manifest's own path works too, and detail may be NULL. */
  {
    char manifest[4200];
    snprintf(manifest, sizeof manifest, "%s/valtrea.toml", good);
    CHECK_STATUS(vt_voice_load_directory(&voice, manifest, NULL), VT_OK);
    vt_voice_destroy(voice);
    voice = NULL;
  }
  /* Voices not made from a directory have no delay, name or speaker names. */
  CHECK_STATUS(vt_voice_load_files(&voice, VT_FORM_KELTOR, path_of("phone.bin"), path_of("pitch.bin"),
                                   path_of("keltor.bin"), path_of("speakers.bin")),
               VT_OK);
  /* The name is an empty string and not NULL, so callers can print it without a test, whereas a
     speaker name that does not exist is NULL. */
  CHECK(vt_voice_delay_hops(voice) == 0 && strcmp(vt_voice_name(voice), "") == 0);
  CHECK(vt_voice_speaker_name(voice, 0) == NULL && vt_voice_output_ceiling(voice) == 0.0f);
  vt_voice_destroy(voice);
  CHECK(vt_voice_delay_hops(NULL) == 0 && strcmp(vt_voice_name(NULL), "") == 0 && vt_voice_speaker_name(NULL, 0) == NULL);
  CHECK(vt_voice_output_ceiling(NULL) == 0.0f);

  for (i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    char name[32];
    const char *d;
    size_t n;
    snprintf(name, sizeof name, "model_bad%d", (int)i);
    d = model_dir(name, bad[i].key, bad[i].value);
    voice = (vt_voice *)&detail; /* not NULL: the call must clear it */
    /* The pattern contains no zero byte, so the file, path and reason checked below cannot look
       right by accident; the call itself has to write them and end the strings. */
    memset(&detail, 0x55, sizeof detail);
    CHECK_STATUS(vt_voice_load_directory(&voice, d, &detail), bad[i].status);
    CHECK(voice == NULL);
    CHECK(detail.file == bad[i].file);
    n = strlen(detail.path);
    /* The length is compared first so that the pointer to the end of the path cannot fall before
       its start. A path ending in "/model_bad0/../absent.bin" matches "/absent.bin". */
    CHECK(n >= strlen(bad[i].path_end) && strcmp(detail.path + n - strlen(bad[i].path_end), bad[i].path_end) == 0);
    if (strstr(detail.reason, bad[i].reason) == NULL) {
      fprintf(stderr, "case %d: reason '%s' lacks '%s' (path '%s')\n", (int)i, detail.reason, bad[i].reason, detail.path);
      failures++;
    }
  }
  /* No directory at all, and bad arguments. */
  CHECK_STATUS(vt_voice_load_directory(&voice, path_of("no_such_model"), &detail), VT_ERROR_BAD_MANIFEST);
  /* A directory that does not exist is reported through its manifest, which cannot be opened. The
     status is therefore VT_ERROR_BAD_MANIFEST, and the reason carries the open failure. */
  CHECK(detail.file == VT_MODEL_FILE_MANIFEST && strstr(detail.reason, "cannot open") != NULL);
  CHECK_STATUS(vt_voice_load_directory(&voice, NULL, &detail), VT_ERROR_INVALID_ARGUMENT);
  CHECK_STATUS(vt_voice_load_directory(NULL, good, NULL), VT_ERROR_INVALID_ARGUMENT);
  /* These functions report the library's own limits, so a header that does not belong to the
     linked library is noticed here. */
  CHECK(vt_pitch_shift_max_semitones() == VT_PITCH_SHIFT_MAX_SEMITONES && vt_batch_max() == VT_BATCH_MAX);
}

/* Semitones to bins: 8 a semitone, rounded half up, in double precision
 * (0.0625 - 2^-27 stays below the half bin), held to +-384 semitones first. */
static void test_pitch_shift_bins(void) {
  /* Half up means towards plus infinity: 0.0625 is 0.5 bins and gives 1, while -0.0625 is -0.5
     bins and gives 0. -2.3 is -18.4 bins and gives -18. 1e9 is first held to 384 semitones and so
     gives 384 * 8 = 3072. */
  static const struct {
    double semitones;
    int bins;
  } cases[] = {{0.0, 0},     {1.0, 8},       {-1.0, -8},      {12.0, 96},    {0.5, 4},
               {0.0625, 1},  {-0.0625, 0},   {0.0625 - 0x1p-27, 0}, {-2.3, -18}, {1e9, 3072},
               {-1e9, -3072}, {-0.0, 0}};
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const int got = vt_pitch_shift_bins(cases[i].semitones);
    if (got != cases[i].bins) {
      /* Seventeen significant digits identify a double exactly, so the failing input can be
         reproduced from the message. */
      fprintf(stderr, "vt_pitch_shift_bins(%.17g) = %d, want %d\n", cases[i].semitones, got, cases[i].bins);
      failures++;
    }
  }
  /* NaN has no place in the range and gives no shift, while the infinities are held to the two
     ends like any other large value. */
  CHECK(vt_pitch_shift_bins(NAN) == 0);
  CHECK(vt_pitch_shift_bins(INFINITY) == 3072 && vt_pitch_shift_bins(-INFINITY) == -3072);
}

/* Reads the signal, runs the fixed tests and then one chain case per further argument. The exit
   status is 0 when everything passed, 1 after failed checks and 2 for wrong usage or unusable test
   data. */
int main(int argc, char **argv) {
  bytes signal;
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: test_capi DIR CASE...\n");
    return 2;
  }
  /* Has to come before read_all, which builds its path from dir. */
  dir = argv[1];
  signal = read_all("signal.f32");
  /* The buffer comes from malloc and is therefore aligned for float. The file is taken in the byte
     order of the machine. */
  signal_hops = (float *)(void *)signal.data;
  /* The division drops an incomplete hop at the end: at 160 samples, or 640 bytes, a hop, 6500
     bytes give 10 hops. */
  hop_count = (int)(signal.size / (VT_IN_HOP_LENGTH * sizeof(float)));

  test_status_and_version();
  test_pitch_shift_bins();
  test_phone_loading();
  /* Must stay ahead of test_voice_failures, which uses the ragged.bin written here. */
  test_speaker_tables();
  test_low_level_chain(VT_FORM_KELTOR);
  test_low_level_chain(VT_FORM_MIRRAN);
  test_voice_failures();
  test_model_directories();
  test_model_batches(VT_FORM_KELTOR);
  test_model_batches(VT_FORM_MIRRAN);
  test_streams_batch(VT_FORM_KELTOR);
  test_streams_batch(VT_FORM_MIRRAN);
  test_bad_input(VT_FORM_KELTOR);
  test_bad_input(VT_FORM_MIRRAN);
  /* With no cases on the command line the loop does nothing, and the fixed tests alone decide the
     result. */
  for (i = 2; i < argc; i++) test_chain_case(argv[i]);

  /* Freed only after the last case, because signal_hops points into this buffer. */
  free(signal.data);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed (%d chain cases)\n", argc - 2);
  return 0;
}

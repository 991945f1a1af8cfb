/* A speech library of our own with the ten exports the wrapper binds, for the tests of
   the wrapper, the transcription service and the video road (no speech library can be
   had on this machine). A "model" is a small text script, one directive a line:

     load 3                    load_model returns 3 (default 0)
     transcribe 2              transcribe returns 2 (default 0)
     hold                      transcribe waits until the test releases it
     segment T0 T1 TURN TOKENS |TEXT|
                               one segment: times in 10 ms units, TURN 0 or 1, TOKENS a
                               comma-separated list of ids or "-", TEXT kept as written

   A file that cannot be read fails the load with -1. Every call is recorded for the
   test, which keeps its own handle on this library so that the record outlives the
   unloading by the code under test. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_SEGMENTS 64
#define MAX_TOKENS 32

struct segment {
  int64_t t0, t1;
  int turn;
  int n_tokens;
  int tokens[MAX_TOKENS];
  char text[256];
};

#include "fake_sonavox.h"

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static struct fake_sonavox_record rec;
static struct segment segments[MAX_SEGMENTS];
static int n_segments;
static int64_t load_result;
static int64_t transcribe_result;
static int hold;
static int inside;
static int waiting;
static int releases;

static void copy_text(char* out, size_t size, const char* in) {
  if (in == NULL) in = "";
  strncpy(out, in, size - 1);
  out[size - 1] = 0;
}

void fake_sonavox_reset(void) {
  pthread_mutex_lock(&mu);
  memset(&rec, 0, sizeof rec);
  n_segments = 0;
  load_result = transcribe_result = hold = inside = waiting = releases = 0;
  pthread_mutex_unlock(&mu);
}

void fake_sonavox_read(struct fake_sonavox_record* out) {
  pthread_mutex_lock(&mu);
  *out = rec;
  pthread_mutex_unlock(&mu);
}

/* How many transcriptions wait to be released. */
int fake_sonavox_waiting(void) {
  pthread_mutex_lock(&mu);
  int n = waiting;
  pthread_mutex_unlock(&mu);
  return n;
}

/* Lets `n` held transcriptions (now or later) return. */
void fake_sonavox_release(int n) {
  pthread_mutex_lock(&mu);
  releases += n;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

static void parse_segment(const char* line) {
  if (n_segments >= MAX_SEGMENTS) return;
  struct segment* s = &segments[n_segments];
  memset(s, 0, sizeof *s);
  long long t0 = 0, t1 = 0;
  int turn = 0, used = 0;
  char tokens[256] = {0};
  if (sscanf(line, "segment %lld %lld %d %255s %n", &t0, &t1, &turn, tokens, &used) < 4) return;
  s->t0 = t0;
  s->t1 = t1;
  s->turn = turn;
  if (strcmp(tokens, "-") != 0) {
    for (char* p = strtok(tokens, ","); p != NULL && s->n_tokens < MAX_TOKENS; p = strtok(NULL, ",")) {
      s->tokens[s->n_tokens++] = atoi(p);
    }
  }
  const char* open = strchr(line + used, '|');
  const char* close = open ? strrchr(open + 1, '|') : NULL;
  if (open != NULL && close != NULL) {
    size_t len = (size_t)(close - open - 1);
    if (len >= sizeof s->text) len = sizeof s->text - 1;
    memcpy(s->text, open + 1, len);
  }
  n_segments++;
}

int64_t load_model(const char* path) {
  pthread_mutex_lock(&mu);
  rec.load_calls++;
  copy_text(rec.model, sizeof rec.model, path);
  n_segments = 0;
  load_result = transcribe_result = hold = 0;
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    pthread_mutex_unlock(&mu);
    return -1;
  }
  char line[1024];
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\n")] = 0;
    if (strncmp(line, "load ", 5) == 0) load_result = atoll(line + 5);
    else if (strncmp(line, "transcribe ", 11) == 0) transcribe_result = atoll(line + 11);
    else if (strcmp(line, "hold") == 0) hold = 1;
    else if (strncmp(line, "segment ", 8) == 0) parse_segment(line);
  }
  fclose(f);
  int64_t result = load_result;
  pthread_mutex_unlock(&mu);
  return result;
}

int64_t load_model_vad(const char* path) { return path == NULL ? 1 : 0; }

int64_t vad(float* samples, size_t n, void* a, void* b) {
  (void)samples; (void)a; (void)b;
  return (int64_t)(n > 0);
}

int64_t transcribe(uint32_t threads, const char* language, int translate, int diarize, float* samples, size_t n,
               size_t* count, const char* prompt) {
  (void)samples;
  pthread_mutex_lock(&mu);
  rec.transcribe_calls++;
  inside++;
  if (inside > rec.most_inside) rec.most_inside = inside;
  rec.threads = threads;
  copy_text(rec.language, sizeof rec.language, language);
  rec.translate = translate;
  rec.diarize = diarize;
  copy_text(rec.prompt, sizeof rec.prompt, prompt);
  rec.samples = n;
  rec.count_before = *count;
  rec.min_sample = rec.max_sample = 0;
#ifndef FAKE_SONAVOX_AT_ONCE /* the benchmark's build returns without reading the samples */
  for (size_t i = 0; i < n; i++) {
    if (i == 0 || samples[i] < rec.min_sample) rec.min_sample = samples[i];
    if (i == 0 || samples[i] > rec.max_sample) rec.max_sample = samples[i];
  }
#endif
  if (hold) {
    waiting++;
    while (releases == 0) pthread_cond_wait(&cv, &mu);
    releases--;
    waiting--;
  }
  *count = (size_t)n_segments;
  inside--;
  int64_t result = transcribe_result;
  pthread_mutex_unlock(&mu);
  return result;
}

static const struct segment* at(int64_t i) { return i >= 0 && i < n_segments ? &segments[i] : NULL; }

const char* get_segment_text(int64_t i) { return at(i) ? at(i)->text : ""; }
int64_t get_segment_t0(int64_t i) { return at(i) ? at(i)->t0 : 0; }
int64_t get_segment_t1(int64_t i) { return at(i) ? at(i)->t1 : 0; }
int64_t n_tokens(int64_t i) { return at(i) ? at(i)->n_tokens : 0; }
int64_t get_token_id(int64_t i, int64_t k) { return at(i) && k >= 0 && k < at(i)->n_tokens ? at(i)->tokens[k] : -1; }

#ifndef FAKE_SONAVOX_WITHOUT_SPEAKER_TURN
int get_segment_speaker_turn_next(int64_t i) {
  pthread_mutex_lock(&mu);
  rec.turn_calls++;
  pthread_mutex_unlock(&mu);
  return at(i) ? at(i)->turn : 0;
}
#endif

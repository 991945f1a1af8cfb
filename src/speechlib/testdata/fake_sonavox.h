/* The record and the controls of the fake speech library (fake_sonavox.c), as the tests
   reach them through dlsym on their own handle. */
#ifndef PELTO_SPEECHLIB_TESTDATA_FAKE_SONAVOX_H_
#define PELTO_SPEECHLIB_TESTDATA_FAKE_SONAVOX_H_

#include <stddef.h>

struct fake_sonavox_record {
  int load_calls;
  int transcribe_calls;
  int turn_calls;
  int most_inside; /* the most transcriptions inside the library at one moment */
  unsigned threads;
  char language[64];
  int translate;
  int diarize;
  char prompt[256];
  char model[1024];
  size_t samples;
  float min_sample;
  float max_sample;
  size_t count_before;
};

typedef void (*fake_sonavox_reset_fn)(void);
typedef void (*fake_sonavox_read_fn)(struct fake_sonavox_record*);
typedef int (*fake_sonavox_waiting_fn)(void);
typedef void (*fake_sonavox_release_fn)(int);

#endif

/* A multimodal library of our own to the pinned mtmd.h and mtmd-helper.h, for the tests of
   the bindings and of the vision slot (the runtime ships none). It decodes "images" that
   are files or buffers beginning with "IMG", fails projector files whose name contains
   "bad", and counts every call, so a test can tell whether the bindings reached the library at all. */
#include <mtmd-helper.h>
#include <mtmd.h>

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Starts at zero and only rises, since nothing resets it. A test that wants the calls of one step
   compares the count before and after it. */
static atomic_int calls;
/* How many evaluations are between their start and the end of their pause right now;
   most_evaluating keeps the highest value this has reached. */
static atomic_int evaluating;
static atomic_int most_evaluating;

/* Stands first in each mtmd function below. The two fake_mtmd readers leave it out, so asking for
   a count doesn't change it. */
#define COUNTED atomic_fetch_add(&calls, 1)

int fake_mtmd_calls(void) { return atomic_load(&calls); }
/* The largest number of evaluations that were running at the same moment. */
int fake_mtmd_most_concurrent_evaluations(void) { return atomic_load(&most_evaluating); }

/* sizeof and calloc need complete types, so each object handed out gets a one-member body. Only
   the pointer's being non-NULL matters to the code here. */
struct mtmd_context { int unused; };
struct mtmd_bitmap { int unused; };
struct mtmd_input_chunks { int unused; };

/* The marker's text is repeated in mtmd_context_params_default and in mtmd_tokenize, which also
   relies on its length of 11; change them together. */
const char* mtmd_default_marker(void) { COUNTED; return "<__media__>"; }

struct mtmd_context_params mtmd_context_params_default(void) {
  COUNTED;
  struct mtmd_context_params params;
  memset(&params, 0, sizeof params);
  params.n_threads = 4;
  params.media_marker = "<__media__>";
  return params;
}

mtmd_context* mtmd_init_from_file(const char* mmproj_fname, const struct llama_model* text_model,
                                  const struct mtmd_context_params ctx_params) {
  COUNTED;
  (void)text_model;
  (void)ctx_params;
  /* The whole path is searched, so "bad" in a directory name fails the load as well. The file is
     never opened and need not exist. */
  if (strstr(mmproj_fname, "bad") != NULL) return NULL;
  return calloc(1, sizeof(mtmd_context));
}

void mtmd_free(mtmd_context* ctx) { COUNTED; free(ctx); }
bool mtmd_decode_use_non_causal(const mtmd_context* ctx, const mtmd_input_chunk* chunk) {
  COUNTED; (void)ctx; (void)chunk; return false;
}
bool mtmd_decode_use_mrope(const mtmd_context* ctx) { COUNTED; (void)ctx; return false; }
bool mtmd_support_vision(const mtmd_context* ctx) { COUNTED; (void)ctx; return true; }
bool mtmd_support_audio(const mtmd_context* ctx) { COUNTED; (void)ctx; return false; }
#ifndef FAKE_MTMD_WITHOUT_SAMPLE_RATE
/* Defining FAKE_MTMD_WITHOUT_SAMPLE_RATE builds the library without this symbol, so a caller's
   handling of its absence can be tried too. The -1 goes with mtmd_support_audio, which answers
   false. */
int mtmd_get_audio_sample_rate(const mtmd_context* ctx) { COUNTED; (void)ctx; return -1; }
#endif

int32_t mtmd_tokenize(const mtmd_context* ctx, mtmd_input_chunks* output, const mtmd_input_text* text,
                      const mtmd_bitmap* const* bitmaps, size_t n_bitmaps) {
  COUNTED;
  (void)ctx; (void)output; (void)bitmaps;
  /* As the real one: one marker per bitmap, else an error. */
  size_t markers = 0;
  /* Stepping 11 characters passes the marker just found; without it strstr would find the same one
     forever. Two markers with one bitmap return 1, and none with none return 0. The output chunks
     stay untouched either way. */
  for (const char* p = text->text; (p = strstr(p, "<__media__>")) != NULL; p += 11) markers++;
  return markers == n_bitmaps ? 0 : 1;
}

/* With a real context, the evaluation leaves one decoded token behind, as the image and
   prompt would, so that a caller can sample what follows. The llama library the caller
   loaded is reached by its soname (it is never linked to this fake). */
static int32_t decode_stand_in(struct llama_context* lctx) {
  /* RTLD_NOLOAD gives a handle only if the library is already in the process, so a second copy is
     never loaded. If the caller hasn't loaded it, the evaluation fails with -1. */
  void* llama = dlopen("libllama.v0.9.0.so", RTLD_NOW | RTLD_NOLOAD);
  if (llama == NULL) return -1;
  struct llama_batch (*get_one)(llama_token*, int32_t) =
      (struct llama_batch (*)(llama_token*, int32_t))dlsym(llama, "llama_batch_get_one");
  int32_t (*decode)(struct llama_context*, struct llama_batch) =
      (int32_t (*)(struct llama_context*, struct llama_batch))dlsym(llama, "llama_decode");
  /* Stays -1 when either symbol can't be found. */
  int32_t status = -1;
  if (get_one != NULL && decode != NULL) {
    /* The batch refers to this variable through its address, so it has to live until decode
       returns. */
    llama_token token = 0;
    status = decode(lctx, get_one(&token, 1));
  }
  /* Gives back the reference dlopen took, even with RTLD_NOLOAD; the caller's own reference keeps
     the library loaded. */
  dlclose(llama);
  return status;
}

int32_t mtmd_helper_eval_chunks(mtmd_context* ctx, struct llama_context* lctx, const mtmd_input_chunks* chunks,
                                llama_pos n_past, llama_seq_id seq_id, int32_t n_batch, bool logits_last,
                                llama_pos* new_n_past) {
  COUNTED;
  (void)ctx; (void)lctx; (void)chunks; (void)seq_id; (void)n_batch; (void)logits_last;
  /* atomic_fetch_add returns the value before the addition, so one more counts this evaluation
     too. */
  int now = atomic_fetch_add(&evaluating, 1) + 1;
  int seen = atomic_load(&most_evaluating);
  /* Raises the maximum without a lock. A failed exchange reloads seen with the current value, and
     the loop ends once that is no smaller than now: if another thread has stored 3, a thread
     holding 2 leaves it alone. */
  while (now > seen && !atomic_compare_exchange_weak(&most_evaluating, &seen, now)) {
  }
  /* Two milliseconds keep the evaluation open long enough for calls from other threads to overlap
     with it and be noticed. */
  struct timespec pause = {0, 2000000};
  nanosleep(&pause, NULL);
  /* The count drops before the real decode, so only the pause is measured as overlap. The position
     then advances by one, matching the single token decoded, whatever status the decode returns. */
  atomic_fetch_sub(&evaluating, 1);
  *new_n_past = n_past + 1;
  return lctx != NULL ? decode_stand_in(lctx) : 0;
}

void mtmd_helper_log_set(ggml_log_callback log_callback, void* user_data) {
  COUNTED; (void)log_callback; (void)user_data;
}

struct mtmd_helper_init_opt mtmd_helper_init_opt_default(void) {
  COUNTED;
  struct mtmd_helper_init_opt opt;
  memset(&opt, 0, sizeof opt);
  return opt;
}

/* The length is checked first, so memcmp never reads past a short buffer. Anything without the
   prefix leaves both pointers NULL, which is how a failed decode is reported. The caller releases
   the bitmap with mtmd_bitmap_free. */
static struct mtmd_helper_bitmap_wrapper decode(const unsigned char* buf, size_t len) {
  struct mtmd_helper_bitmap_wrapper out = {NULL, NULL};
  if (len >= 3 && memcmp(buf, "IMG", 3) == 0) out.bitmap = calloc(1, sizeof(mtmd_bitmap));
  return out;
}

struct mtmd_helper_bitmap_wrapper mtmd_helper_bitmap_init_from_buf(const mtmd_context* ctx, const unsigned char* buf,
                                                                   size_t len, bool placeholder,
                                                                   struct mtmd_helper_init_opt opt) {
  COUNTED; (void)ctx; (void)placeholder; (void)opt;
  return decode(buf, len);
}

struct mtmd_helper_bitmap_wrapper mtmd_helper_bitmap_init_from_file(const mtmd_context* ctx, const char* fname,
                                                                    bool placeholder,
                                                                    struct mtmd_helper_init_opt opt) {
  COUNTED; (void)ctx; (void)placeholder; (void)opt;
  unsigned char head[3] = {0};
  /* Remains 0 when the file can't be opened, so a missing file ends in decode like one that is too
     short: with a NULL bitmap. */
  size_t n = 0;
  FILE* f = fopen(fname, "rb");
  if (f != NULL) {
    n = fread(head, 1, sizeof head, f);
    fclose(f);
  }
  return decode(head, n);
}

void mtmd_helper_video_free(mtmd_helper_video* ctx) { COUNTED; (void)ctx; }

/* Raw pixels and audio samples never make a bitmap; one comes only from the two helpers that check
   for "IMG". */
mtmd_bitmap* mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char* data) {
  COUNTED; (void)nx; (void)ny; (void)data; return NULL;
}
mtmd_bitmap* mtmd_bitmap_init_from_audio(size_t n_samples, const float* data) {
  COUNTED; (void)n_samples; (void)data; return NULL;
}
void mtmd_bitmap_free(mtmd_bitmap* bitmap) { COUNTED; free(bitmap); }
/* The bitmap stores no content, so these getters answer with constants, and mtmd_bitmap_set_id
   keeps nothing for mtmd_bitmap_get_id to return. */
size_t mtmd_bitmap_get_n_bytes(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return 0; }
uint32_t mtmd_bitmap_get_nx(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return 0; }
uint32_t mtmd_bitmap_get_ny(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return 0; }
const unsigned char* mtmd_bitmap_get_data(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return NULL; }
bool mtmd_bitmap_is_audio(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return false; }
const char* mtmd_bitmap_get_id(const mtmd_bitmap* bitmap) { COUNTED; (void)bitmap; return NULL; }
void mtmd_bitmap_set_id(mtmd_bitmap* bitmap, const char* id) { COUNTED; (void)bitmap; (void)id; }

mtmd_input_chunks* mtmd_input_chunks_init(void) { COUNTED; return calloc(1, sizeof(mtmd_input_chunks)); }
void mtmd_input_chunks_free(mtmd_input_chunks* chunks) { COUNTED; free(chunks); }
/* A chunk list is empty even after a successful mtmd_tokenize, so a loop over it does nothing. */
size_t mtmd_input_chunks_size(const mtmd_input_chunks* chunks) { COUNTED; (void)chunks; return 0; }
const mtmd_input_chunk* mtmd_input_chunks_get(const mtmd_input_chunks* chunks, size_t idx) {
  COUNTED; (void)chunks; (void)idx; return NULL;
}
enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk* chunk) {
  COUNTED; (void)chunk; return MTMD_INPUT_CHUNK_TYPE_TEXT;
}
const llama_token* mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk* chunk, size_t* n_tokens_output) {
  /* The count is written as well as the NULL returned, so a caller never reads an unset length. */
  COUNTED; (void)chunk; *n_tokens_output = 0; return NULL;
}
const mtmd_image_tokens* mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk* chunk) {
  COUNTED; (void)chunk; return NULL;
}
size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk* chunk) { COUNTED; (void)chunk; return 0; }
const char* mtmd_input_chunk_get_id(const mtmd_input_chunk* chunk) { COUNTED; (void)chunk; return NULL; }
llama_pos mtmd_input_chunk_get_n_pos(const mtmd_input_chunk* chunk) { COUNTED; (void)chunk; return 0; }
mtmd_input_chunk* mtmd_input_chunk_copy(const mtmd_input_chunk* chunk) { COUNTED; (void)chunk; return NULL; }
/* Nothing to release: mtmd_input_chunks_get and mtmd_input_chunk_copy hand out only NULL. */
void mtmd_input_chunk_free(mtmd_input_chunk* chunk) { COUNTED; (void)chunk; }
size_t mtmd_image_tokens_get_n_tokens(const mtmd_image_tokens* image_tokens) { COUNTED; (void)image_tokens; return 0; }
size_t mtmd_image_tokens_get_nx(const mtmd_image_tokens* image_tokens) { COUNTED; (void)image_tokens; return 0; }
size_t mtmd_image_tokens_get_ny(const mtmd_image_tokens* image_tokens) { COUNTED; (void)image_tokens; return 0; }
const char* mtmd_image_tokens_get_id(const mtmd_image_tokens* image_tokens) { COUNTED; (void)image_tokens; return NULL; }
llama_pos mtmd_image_tokens_get_n_pos(const mtmd_image_tokens* image_tokens) { COUNTED; (void)image_tokens; return 0; }

/* A program built against an installed zem: compresses one source with four
 * settings in four threads at once, compares each result with the command
 * line's file for the same settings, and decompresses it again.
 *
 *   consumer <source> <zem /m64 file> <zem /m1 /s0 file> <zem /o2 /e file>
 *            <zem /w0 /o8 /s3 file>
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zem.h>

struct setting {
  const char *options; /* the command line's, for the report */
  int memory_mb, model_order, sse_depth, init_window_percent, e8_filter;
};

/* main fills the inputs before the thread starts, the thread writes the result fields, and main
   reads them after the join, so no lock is needed. All jobs point at the same source, which the
   threads only read, while each expected buffer belongs to its own job. */
struct job {
  struct setting s;
  const unsigned char *source;
  size_t source_size;
  const unsigned char *expected;
  size_t expected_size;
  int code, same_file, round_trip;
  size_t packed_size;
};

/* Returns a malloc'd buffer that the caller frees, or NULL when the open, the allocation or the
   read fails. If the open fails, *size is left untouched. */
static unsigned char *slurp(const char *name, size_t *size) {
  FILE *f = fopen(name, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  rewind(f);
  /* An empty file still asks for one byte, because malloc(0) may return NULL and the caller takes
     NULL as failure. */
  unsigned char *data = malloc(n > 0 ? (size_t)n : 1);
  if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return data;
}

/* Each thread creates its own context and buffers. j->code carries the first error through the
   steps: once it is not ZEM_OK the later calls are skipped, but the clean-up at the end still
   runs. */
static void *run(void *arg) {
  struct job *j = arg;
  zem_ctx *ctx = zem_create();
  zem_params params;
  zem_params_default(&params);
  params.memory_mb = j->s.memory_mb;
  params.model_order = j->s.model_order;
  params.sse_depth = j->s.sse_depth;
  params.init_window_percent = j->s.init_window_percent;
  params.e8_filter = j->s.e8_filter;
  j->code = ctx ? zem_set_params(ctx, &params) : ZEM_ERROR_NO_MEMORY;
  size_t n = j->source_size, capacity = zem_compress_bound(n), unpacked_size = 0;
  unsigned char *packed = malloc(capacity);
  unsigned char *unpacked = malloc(n ? n : 1);
  /* Replaces only a ZEM_OK, so an earlier error is the one reported. */
  if (j->code == ZEM_OK && (!packed || !unpacked)) j->code = ZEM_ERROR_NO_MEMORY;
  if (j->code == ZEM_OK)
    j->code = zem_compress_buffer(ctx, j->source, n, packed, capacity, &j->packed_size);
  if (j->code == ZEM_OK)
    j->code = zem_decompress_buffer(ctx, packed, j->packed_size, unpacked, n, &unpacked_size);
  if (j->code == ZEM_OK) {
    /* The sizes are compared first, so memcmp never reads past the end of the expected file. */
    j->same_file = j->packed_size == j->expected_size &&
                   !memcmp(packed, j->expected, j->packed_size);
    j->round_trip = unpacked_size == n && !memcmp(unpacked, j->source, n);
  }
  zem_free(ctx);
  free(packed);
  free(unpacked);
  return NULL;
}

int main(int argc, char **argv) {
  /* The rows must stay in the order of the file arguments: row i is checked against argv[2 + i]. */
  static const struct setting settings[] = {
      {"/m64", 64, 33, 255, 25, 1},
      {"/m1 /s0", 1, 33, 0, 25, 1},
      {"/o2 /e", 3200, 2, 255, 25, 0},
      {"/w0 /o8 /s3", 3200, 8, 3, 0, 1},
  };
  enum { kJobs = sizeof settings / sizeof settings[0] };
  struct job jobs[kJobs];
  /* Four settings make 6 arguments: the program, the source and four files. Exit status 2 means
     bad arguments or an unreadable file, 1 a failed thread start or check. */
  if (argc != 2 + kJobs) return 2;
  size_t n = 0;
  unsigned char *source = slurp(argv[1], &n);
  if (!source) return 2;
  pthread_t threads[kJobs];
  for (int i = 0; i < kJobs; ++i) {
    memset(&jobs[i], 0, sizeof jobs[i]);
    jobs[i].s = settings[i];
    jobs[i].source = source;
    jobs[i].source_size = n;
    jobs[i].expected = slurp(argv[2 + i], &jobs[i].expected_size);
    if (!jobs[i].expected) return 2;
  }
  for (int i = 0; i < kJobs; ++i)
    if (pthread_create(&threads[i], NULL, run, &jobs[i]) != 0) return 1;
  int ok = 1;
  for (int i = 0; i < kJobs; ++i) {
    pthread_join(threads[i], NULL);
    const struct job *j = &jobs[i];
    if (j->code != ZEM_OK) {
      fprintf(stderr, "consumer: %s: %s\n", j->s.options, zem_error_string(j->code));
      ok = 0;
      continue;
    }
    printf("zem %s (%u), %s in a thread: %zu -> %zu bytes, %s the command line's, round trip %s\n",
           zem_version_string(), zem_version_number(), j->s.options, n, j->packed_size,
           j->same_file ? "identical to" : "DIFFERENT from", j->round_trip ? "OK" : "FAILED");
    ok = ok && j->same_file && j->round_trip;
    free((void *)j->expected);
  }
  free(source);
  return ok ? 0 : 1;
}

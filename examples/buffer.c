/* Compresses a buffer and decompresses it again with the zem library,
 * printing the progress of both runs to standard error.
 *
 *   zem_example_buffer [bytes]     (default 200000)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zem.h>

static int show_progress(void *opaque, uint64_t done, uint64_t total) {
  fprintf(stderr, "%s: %llu of %llu bytes\n", (const char *)opaque, (unsigned long long)done,
          (unsigned long long)total);
  return 0; /* non-zero would cancel the run */
}

static int fail(const char *what, int code) {
  fprintf(stderr, "%s: %s\n", what, zem_error_string(code));
  return 1;
}

int main(int argc, char **argv) {
  size_t n = argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 200000;
  unsigned char *source = malloc(n ? n : 1);
  if (!source) return 1;
  /* Words in a pseudo-random order: something to compress. */
  static const char *words[] = {"library ", "context ", "mixing ", "zem ", "buffer ", "\n"};
  unsigned seed = 1;
  for (size_t i = 0; i < n;) {
    seed = seed * 1103515245u + 12345u;
    for (const char *w = words[(seed >> 16) % 6]; *w && i < n; ++w) source[i++] = (unsigned char)*w;
  }

  zem_ctx *ctx = zem_create();
  if (!ctx) return fail("zem_create", ZEM_ERROR_NO_MEMORY);
  zem_params params;
  zem_params_default(&params);
  params.memory_mb = 64; /* the default 3200 is for big files */
  params.progress = show_progress;
  params.progress_opaque = "compress";
  int code = zem_set_params(ctx, &params);
  if (code != ZEM_OK) return fail("zem_set_params", code);

  /* The bound holds for any content; the result is usually far smaller. */
  size_t capacity = zem_compress_bound(n);
  unsigned char *packed = malloc(capacity);
  size_t packed_size = 0;
  if (!packed) return 1;
  code = zem_compress_buffer(ctx, source, n, packed, capacity, &packed_size);
  if (code != ZEM_OK) return fail("zem_compress_buffer", code);

  uint64_t size = 0;
  code = zem_decompressed_size(packed, packed_size, &size);
  if (code != ZEM_OK) return fail("zem_decompressed_size", code);
  unsigned char *unpacked = malloc(size ? (size_t)size : 1);
  size_t unpacked_size = 0;
  if (!unpacked) return 1;
  params.progress_opaque = "decompress";
  zem_set_params(ctx, &params);
  code = zem_decompress_buffer(ctx, packed, packed_size, unpacked, (size_t)size, &unpacked_size);
  if (code != ZEM_OK) return fail("zem_decompress_buffer", code);

  const int same = unpacked_size == n && memcmp(unpacked, source, n) == 0;
  printf("zem %s: %zu bytes -> %zu -> %zu, %s\n", zem_version_string(), n, packed_size,
         unpacked_size, same ? "identical" : "DIFFERENT");
  zem_free(ctx);
  free(source);
  free(packed);
  free(unpacked);
  return same ? 0 : 1;
}

/* A program built against an installed zem: compresses a file with /m64 and
 * compares the bytes with the command line's file for the same settings,
 * then decompresses them again.
 *
 *   consumer <source> <source compressed by `zem /m64`>
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zem.h>

static unsigned char *slurp(const char *name, size_t *size) {
  FILE *f = fopen(name, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  rewind(f);
  unsigned char *data = malloc(n > 0 ? (size_t)n : 1);
  if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return data;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  size_t n = 0, expected_size = 0;
  unsigned char *source = slurp(argv[1], &n);
  unsigned char *expected = slurp(argv[2], &expected_size);
  if (!source || !expected) return 2;

  zem_ctx *ctx = zem_create();
  zem_params params;
  zem_params_default(&params);
  params.memory_mb = 64;
  if (!ctx || zem_set_params(ctx, &params) != ZEM_OK) return 1;
  size_t capacity = zem_compress_bound(n), packed_size = 0, unpacked_size = 0;
  unsigned char *packed = malloc(capacity);
  unsigned char *unpacked = malloc(n ? n : 1);
  int code = zem_compress_buffer(ctx, source, n, packed, capacity, &packed_size);
  if (code == ZEM_OK)
    code = zem_decompress_buffer(ctx, packed, packed_size, unpacked, n, &unpacked_size);
  if (code != ZEM_OK) {
    fprintf(stderr, "consumer: %s\n", zem_error_string(code));
    return 1;
  }
  const int same_file = packed_size == expected_size && !memcmp(packed, expected, packed_size);
  const int round_trip = unpacked_size == n && !memcmp(unpacked, source, n);
  printf("zem %s (%u): %zu -> %zu bytes, %s the command line's, round trip %s\n",
         zem_version_string(), zem_version_number(), n, packed_size,
         same_file ? "identical to" : "DIFFERENT from", round_trip ? "OK" : "FAILED");
  zem_free(ctx);
  free(source);
  free(expected);
  free(packed);
  free(unpacked);
  return same_file && round_trip ? 0 : 1;
}

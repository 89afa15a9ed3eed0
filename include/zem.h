/* zem: a context-mixing lossless compressor, as a library for C and C++.
 *
 * The library writes exactly the bytes that the zem program writes with the
 * same settings, and reads every file that the program writes. It prints
 * nothing.
 *
 * A zem_ctx holds the settings of the runs made with it. One context serves
 * one run at a time; runs on different contexts may go on at once in
 * different threads.
 *
 * Compressed data: the source's length (4 bytes, little-endian), its first
 * byte, and for sources of two bytes or more the settings the decoder needs
 * (10 bytes), the coded data and the CRC-32 of the source (4 bytes). Sources
 * must be shorter than 2^31 bytes.
 *
 * Every function that can fail returns a zem_error code (ZEM_OK is 0).
 */
#ifndef ZEM_H
#define ZEM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* major * 10000 + minor * 100 + patch, e.g. 600 for 0.6.0. */
ZEM_API unsigned zem_version_number(void);
/* "major.minor.patch", as `zem --version` writes it. */
ZEM_API const char *zem_version_string(void);

/* ---- Errors ------------------------------------------------------------- */

typedef enum zem_error {
  ZEM_OK = 0,
  ZEM_ERROR_BAD_PARAMETER = 1,    /* a setting out of range, a null pointer,
                                     a source of 2^31 bytes or more */
  ZEM_ERROR_DAMAGED = 2,          /* compressed data that no encoder wrote */
  ZEM_ERROR_NO_MEMORY = 3,        /* memory or address space refused */
  ZEM_ERROR_READ = 4,             /* the read callback failed */
  ZEM_ERROR_SOURCE_LENGTH = 5,    /* the source ended before its stated length */
  ZEM_ERROR_WRITE = 6,            /* the write callback failed */
  ZEM_ERROR_OUTPUT_TOO_SMALL = 7, /* the output buffer cannot hold the result */
  ZEM_ERROR_CANCELLED = 8         /* the progress callback asked to stop */
} zem_error;

/* A one-line English description of `code` (any int; never NULL). */
ZEM_API const char *zem_error_string(int code);

/* ---- Settings ----------------------------------------------------------- */

/* Called now and then during a run with the source bytes done so far and the
 * source's length (both count source bytes, also when decompressing). A
 * non-zero result stops the run with ZEM_ERROR_CANCELLED. A run restarting
 * its model counts again the bytes it re-learns, so `done` can go back. */
typedef int (*zem_progress_fn)(void *opaque, uint64_t done, uint64_t total);

/* Compression settings; decompression takes them from the data and uses only
 * the progress fields. `size` is sizeof(zem_params) of the caller's
 * version of this header: later versions only append fields, and fields
 * beyond `size` take their defaults. */
typedef struct zem_params {
  size_t size;
  int memory_mb;           /* memory budget in MB, 1..4000 (3200); option /m */
  int model_order;         /* model order plus one, 0..2048 (33); option /o */
  int sse_depth;           /* SSE stages, 0..255 (255); option /s */
  int init_window_percent; /* init window at a model restart, 0..63999 (25); /w */
  int e8_filter;           /* x86 CALL filter: 1 on (default), 0 off (/e) */
  zem_progress_fn progress; /* NULL: none (default) */
  void *progress_opaque;
} zem_params;

/* Fills `params` with the defaults and sets its size. */
ZEM_API void zem_params_default(zem_params *params);

/* ---- Context ------------------------------------------------------------ */

typedef struct zem_ctx zem_ctx;

/* A context with the default settings; NULL when out of memory. */
ZEM_API zem_ctx *zem_create(void);
/* Frees the context (NULL is allowed). Not during a run on it. */
ZEM_API void zem_free(zem_ctx *ctx);
/* Checks and copies the settings. On failure the old settings stay. */
ZEM_API int zem_set_params(zem_ctx *ctx, const zem_params *params);
/* The system's errno behind the last failure of a run on `ctx`, or 0. */
ZEM_API int zem_last_errno(const zem_ctx *ctx);

/* ---- Buffers ------------------------------------------------------------ */

/* Room that compressing `source_size` bytes can need, for any content:
 * 3 * source_size + 21 (the coder emits at most 3 bytes per source byte).
 * Typical data needs far less; a smaller buffer works whenever the result
 * fits. 0 for sources of 2^31 bytes or more. */
ZEM_API size_t zem_compress_bound(size_t source_size);

/* Compresses src into dst; *dst_size receives the compressed size.
 * ZEM_ERROR_OUTPUT_TOO_SMALL when it does not fit in dst_capacity. */
ZEM_API int zem_compress_buffer(zem_ctx *ctx, const void *src, size_t src_size,
                                void *dst, size_t dst_capacity, size_t *dst_size);

/* The decompressed size stated by the header at the start of `src`.
 * ZEM_ERROR_DAMAGED when src is too short to hold it or its settings are
 * not ones an encoder writes. */
ZEM_API int zem_decompressed_size(const void *src, size_t src_size, uint64_t *size);

/* Decompresses src into dst; *dst_size receives the decompressed size (also
 * with ZEM_ERROR_OUTPUT_TOO_SMALL, which is returned before any work when
 * dst_capacity is below it). */
ZEM_API int zem_decompress_buffer(zem_ctx *ctx, const void *src, size_t src_size,
                                  void *dst, size_t dst_capacity, size_t *dst_size);

/* ---- Streams ------------------------------------------------------------ */

/* Reads up to `size` bytes into `buf`. Returns the number read, 0 only at the
 * end of the data, or -1 on failure. */
typedef ptrdiff_t (*zem_read_fn)(void *opaque, void *buf, size_t size);

/* Writes `size` bytes at byte `offset` of the output. Returns 0 on success,
 * non-zero on failure. Offsets follow on from 0 in order, with one exception:
 * at the end of compression the 2 bytes at offset 7 (a header field known
 * only then) are written again, just before the last 4 bytes. A file
 * (pwrite) or a buffer takes this as it comes; a pipe can hold back the
 * first 15 bytes until the end. Decompression writes strictly in order. */
typedef int (*zem_write_fn)(void *opaque, uint64_t offset, const void *data, size_t size);

/* Compresses exactly `source_length` bytes read through `read`; fewer gives
 * ZEM_ERROR_SOURCE_LENGTH. *written (may be NULL) receives the output size. */
ZEM_API int zem_compress_stream(zem_ctx *ctx, uint64_t source_length, zem_read_fn read,
                                void *read_opaque, zem_write_fn write, void *write_opaque,
                                uint64_t *written);

/* Decompresses what `read` delivers, to its end; the data is read once, in
 * order. *written (may be NULL) receives the decompressed size. */
ZEM_API int zem_decompress_stream(zem_ctx *ctx, zem_read_fn read, void *read_opaque,
                                  zem_write_fn write, void *write_opaque, uint64_t *written);

#ifdef __cplusplus
}
#endif

#endif /* ZEM_H */

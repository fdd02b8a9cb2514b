#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) message digests, each with an
// initialise / process bytes / finish interface. The digest is written in
// the standard byte order.

#include <cstddef>
#include <cstdint>

struct md5_context {
  uint32_t state[4];
  uint64_t length; // bytes processed
  unsigned char buffer[64];
};

void md5_init(md5_context *ctx);
void md5_process_bytes(md5_context *ctx, const void *bytes, size_t length);
void md5_finish(md5_context *ctx, unsigned char digest[16]);

struct sha1_context {
  uint32_t state[5];
  uint64_t length; // bytes processed
  unsigned char buffer[64];
};

void sha1_init(sha1_context *ctx);
void sha1_process_bytes(sha1_context *ctx, const void *bytes, size_t length);
void sha1_finish(sha1_context *ctx, unsigned char digest[20]);

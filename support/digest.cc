// MD5 and SHA-1 message digests.

#include "support/digest.h"

#include <cstring>
#include <utility>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Computes MD5 and SHA-1 over data that arrives in pieces. An init function loads the starting
// state, process gathers input into 64-byte blocks and hands them to md5_block or sha1_block, and
// pad closes the message before a finish function writes out the state words. The two digests
// share process and pad but differ in block function and byte order: little-endian for MD5,
// big-endian for SHA-1. Finishing changes the state, so a context needs a new init before it is
// used again.
inline uint32_t rotl(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

// Building the word from single bytes makes the result independent of the host's byte order and of
// the pointer's alignment.
inline uint32_t load_le(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_le(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_be(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Per-round shift amounts and sine-derived constants of RFC 1321.
constexpr unsigned md5_shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t md5_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void md5_block(uint32_t state[4], const unsigned char *block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // g picks the message word: i = 16, 17, 18 read words 1, 6, 11. The multipliers 5, 3 and 7
      // are odd, so each run of sixteen steps uses all sixteen words once.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + rotl(a + f + md5_constants[i] + m[g], md5_shifts[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the old state instead of replacing it chains this block to those before it; the sums
  // wrap modulo 2^32.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void sha1_block(uint32_t state[5], const unsigned char *block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = load_be(block + 4 * i);
  // Later words build on earlier ones, so the loop must run upwards: w[16] = rotl(w[13] ^ w[8] ^
  // w[2] ^ w[0], 1).
  for (int i = 16; i < 80; ++i)
    w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t next = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Runs a one-block function over `count` consecutive blocks.
template <void (*Block)(uint32_t *, const unsigned char *)>
void blocks_of(uint32_t *state, const unsigned char *blocks, size_t count) {
  for (size_t i = 0; i < count; i++)
    Block(state, blocks + 64 * i);
}

#if defined(__x86_64__) || defined(__i386__)
// SHA-1 with the processor's SHA extensions: four rounds an instruction.
// ABCD is held reversed in one register, E in the top lane of another; the
// message schedule runs three groups of four words ahead of the rounds.
template <int G>
__attribute__((target("sha,ssse3,sse4.1"))) inline void
sha1_ni_group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i *m, const unsigned char *block) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i &current = G % 2 == 0 ? e0 : e1;
  __m128i &next = G % 2 == 0 ? e1 : e0;
  if constexpr (G < 4)
    m[G] =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * G)), swap);
  if constexpr (G == 0)
    current = _mm_add_epi32(current, m[0]);
  else
    current = _mm_sha1nexte_epu32(current, m[G % 4]);
  next = abcd;
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, current, G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

template <int... G>
__attribute__((target("sha,ssse3,sse4.1"))) inline void
sha1_ni_groups(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i *m, const unsigned char *block,
               std::integer_sequence<int, G...>) {
  (sha1_ni_group<G>(abcd, e0, e1, m, block), ...);
}

__attribute__((target("sha,ssse3,sse4.1"))) void
sha1_blocks_ni(uint32_t state[5], const unsigned char *blocks, size_t count) {
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (size_t i = 0; i < count; i++) {
    __m128i e1;
    __m128i m[4];
    __m128i abcd_before = abcd, e_before = e0;
    sha1_ni_groups(abcd, e0, e1, m, blocks + 64 * i, std::make_integer_sequence<int, 20>());
    e0 = _mm_sha1nexte_epu32(e0, e_before);
    abcd = _mm_add_epi32(abcd, abcd_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool has_sha_extensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  return sha && ssse3 && sse41;
}

using sha1_blocks_fn = void (*)(uint32_t *, const unsigned char *, size_t);
const sha1_blocks_fn sha1_blocks_best =
    has_sha_extensions() ? sha1_blocks_ni : blocks_of<sha1_block>;
#else
void (*const sha1_blocks_best)(uint32_t *, const unsigned char *, size_t) = blocks_of<sha1_block>;
#endif

// Feeds bytes through a 64-byte block buffer; both digests share it.
template <typename Ctx, typename BlockFn>
void process(Ctx *ctx, const void *bytes, size_t length, BlockFn block_fn) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  size_t used = ctx->length % 64;
  ctx->length += length;
  if (used) {
    size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(ctx->buffer + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    block_fn(ctx->state, ctx->buffer, 1);
  }
  block_fn(ctx->state, p, length / 64);
  p += length & ~size_t(63);
  length &= 63;
  std::memcpy(ctx->buffer, p, length);
}

// Appends the 0x80 byte, zeros and the bit length (little- or big-endian).
template <typename Ctx, typename BlockFn>
void pad(Ctx *ctx, BlockFn block_fn, bool big_endian_length) {
  uint64_t bits = ctx->length * 8;
  size_t used = ctx->length % 64;
  ctx->buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    block_fn(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i)
    ctx->buffer[56 + i] =
        static_cast<unsigned char>(bits >> (big_endian_length ? 56 - 8 * i : 8 * i));
  block_fn(ctx->state, ctx->buffer, 1);
}

} // namespace

void md5_init(md5_context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
}

void md5_process_bytes(md5_context *ctx, const void *bytes, size_t length) {
  process(ctx, bytes, length, blocks_of<md5_block>);
}

void md5_finish(md5_context *ctx, unsigned char digest[16]) {
  pad(ctx, blocks_of<md5_block>, false);
  for (int i = 0; i < 4; ++i)
    store_le(digest + 4 * i, ctx->state[i]);
}

void sha1_init(sha1_context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->length = 0;
}

void sha1_process_bytes(sha1_context *ctx, const void *bytes, size_t length) {
  process(ctx, bytes, length, sha1_blocks_best);
}

void sha1_finish(sha1_context *ctx, unsigned char digest[20]) {
  pad(ctx, sha1_blocks_best, true);
  for (int i = 0; i < 5; ++i)
    store_be(digest + 4 * i, ctx->state[i]);
}

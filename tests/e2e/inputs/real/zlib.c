/* Compresses a generated buffer with zlib, inflates it again in small
   pieces through the streaming interface, and checks both checksums. */
#include <stdio.h>
#include <string.h>
#include <zlib.h>

static unsigned char src[60000], packed[70000], back[60000];

int main(void) {
  /* The 16-character pattern repeats, with its characters shifted by 0, 1 or 2 in turn every 997
     bytes, which keeps it highly compressible. */
  for (unsigned i = 0; i < sizeof src; i++) src[i] = (unsigned char)("zlib round trip "[i % 16] + (i / 997) % 3);
  uLongf plen = sizeof packed;
  /* plen goes in as the capacity of packed and comes back as the compressed length. */
  if (compress2(packed, &plen, src, sizeof src, 9) != Z_OK) return 1;
  z_stream s;
  /* Zeroed allocator fields make zlib use its default allocation functions. */
  memset(&s, 0, sizeof s);
  if (inflateInit(&s) != Z_OK) return 2;
  s.next_in = packed;
  s.avail_in = (uInt)plen;
  int rc;
  do {
    /* Output windows of at most 4096 bytes continue at total_out; after fourteen full ones, 60000
       - 57344 = 2656 bytes remain. */
    s.next_out = back + s.total_out;
    s.avail_out = sizeof back - s.total_out < 4096 ? (uInt)(sizeof back - s.total_out) : 4096;
    rc = inflate(&s, Z_NO_FLUSH);
  } while (rc == Z_OK);
  inflateEnd(&s);
  printf("inflate %s %lu\n", rc == Z_STREAM_END ? "end" : "fail", s.total_out);
  printf("same %d smaller %d\n", memcmp(src, back, sizeof src) == 0, plen < sizeof src / 10);
  printf("crc32 %08lx adler32 %08lx\n", crc32(0, src, sizeof src), adler32(1, src, sizeof src));
  printf("version %c\n", zlibVersion()[0]);
  return rc == Z_STREAM_END ? 0 : 3;
}

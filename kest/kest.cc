// Architecture records and the byte-order routines every format reads and
// writes numbers with.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kest/kest.h"
#include "support/msgcat.h"

// ---------------------------------------------------------------------------
// Architectures.

namespace {

// The more capable of two records of one architecture and word size.
const arch_record *generic_compatible(const arch_record *a, const arch_record *b) {
  // A pair that differs in architecture or word size has no common record, so i386 (32 bits)
  // against x86-64 (64 bits) gives null.
  if (a->arch != b->arch || a->word_bits != b->word_bits) return nullptr;
  // The machine number alone ranks the two, and a tie keeps `a`. For i386 (1) and i8086 (2), both
  // 32 bits wide, the answer is i8086.
  return b->machine > a->machine ? b : a;
}

// Decides whether a user-typed name means this record, trying exact spellings first and a prefix
// last. kest_arch_lookup takes the first record that accepts, so loosening a test here can steal
// names from records later in the chain.
bool generic_scan(const arch_record *record, const char *name) {
  // An empty name would otherwise pass the prefix test at the end, which compares zero characters,
  // and select a default record.
  if (!*name) return false;
  // Several records can share an arch_name: "i386" belongs to both the i386 and the x86-64 record,
  // and only the default one answers to it.
  if (record->is_default && strcasecmp(name, record->arch_name) == 0) return true;
  if (strcasecmp(name, record->printable_name) == 0) return true;
  // "A:B" written without its colon.
  if (const char *colon = std::strchr(record->printable_name, ':')) {
    // For "i386:x86-64" this is 4, so "i386x86-64" matches as "i386" followed by "x86-64". Only
    // the first colon may be left out.
    size_t first = size_t(colon - record->printable_name);
    // The prefix comparison must come first: it proves that `name` has at least `first`
    // characters, so `name + first` stays inside the string.
    if (strncasecmp(name, record->printable_name, first) == 0 &&
        strcasecmp(name + first, colon + 1) == 0)
      return true;
  } else {
    // The architecture name, an optional ':', the printable name.
    size_t arch_length = std::strlen(record->arch_name);
    if (strncasecmp(name, record->arch_name, arch_length) == 0) {
      const char *rest = name + arch_length;
      // Both "i8086:i8086" and "i8086i8086" reach the i8086 record this way.
      if (*rest == ':') rest++;
      if (strcasecmp(rest, record->printable_name) == 0) return true;
    }
  }
  // A prefix of the architecture name selects the default record.  A
  // trailing processor number never selects an i386-family record.
  return record->is_default && strncasecmp(record->arch_name, name, std::strlen(name)) == 0;
}

constexpr arch_record make_arch(uint32_t bits, uint32_t machine, const char *arch_name,
                                const char *printable, bool is_default, const arch_record *next) {
  return arch_record{bits,      bits, 8,          ARCH_I386,          machine,      arch_name,
                     printable, 3,    is_default, generic_compatible, generic_scan, next};
}

// The chain is defined from its tail, since each record needs the address of its successor. Walked
// from the head it reads i386, x86-64, i8086, i386:intel, x86-64:intel, and both lookup and
// listing follow that order.
constexpr arch_record x86_64_intel_arch =
    make_arch(64, MACH_X86_64_INTEL_SYNTAX, "i386:intel", "i386:x86-64:intel", false, nullptr);
// A second default within ARCH_I386. A search for machine 0 stops earlier, at i386_arch, but the
// flag lets a prefix such as "i386:int" select this record.
constexpr arch_record i386_intel_arch =
    make_arch(32, MACH_I386_INTEL_SYNTAX, "i386:intel", "i386:intel", true, &x86_64_intel_arch);
constexpr arch_record i8086_arch =
    make_arch(32, MACH_I386_I8086, "i8086", "i8086", false, &i386_intel_arch);
constexpr arch_record x86_64_arch =
    make_arch(64, MACH_X86_64, "i386", "i386:x86-64", false, &i8086_arch);
constexpr arch_record i386_arch = make_arch(32, MACH_I386_I386, "i386", "i386", true, &x86_64_arch);

// First record of every architecture present, in order.
const arch_record *const architectures[] = {&i386_arch, nullptr};

} // namespace

// Kept out of `architectures`, so neither a name lookup nor kest_arch_list yields it;
// kest_arch_by_machine returns it through a separate test.
const arch_record kest_unknown_arch = {32,           32,        8, ARCH_UNKNOWN, 0,
                                       "unknown",    "unknown", 2, true,         generic_compatible,
                                       generic_scan, nullptr};

const arch_record *kest_arch_lookup(const char *name) {
  for (const arch_record *const *first = architectures; *first; first++)
    for (const arch_record *r = *first; r; r = r->next)
      if (r->scan(r, name)) return r;
  return nullptr;
}

// Machine 0 asks for the architecture's default record; any other number must match exactly.
const arch_record *kest_arch_by_machine(kest_arch arch, uint32_t machine) {
  if (arch == ARCH_UNKNOWN) return machine == 0 ? &kest_unknown_arch : nullptr;
  for (const arch_record *const *first = architectures; *first; first++)
    for (const arch_record *r = *first; r; r = r->next)
      if (r->arch == arch && (machine == 0 ? r->is_default : r->machine == machine)) return r;
  return nullptr;
}

// The result is never null and is not the caller's to free.
const char *kest_arch_printable(kest_arch arch, uint32_t machine) {
  const arch_record *r = kest_arch_by_machine(arch, machine);
  return r ? r->printable_name : "UNKNOWN!";
}

uint32_t kest_octets_per_byte(const kest *handle) {
  // A handle with no record yet counts as having 8-bit bytes.
  return handle->arch ? handle->arch->byte_bits / 8 : 1;
}

// Both handles must already have an architecture record, as neither pointer is checked.
const arch_record *kest_arch_compatible(const kest *a, const kest *b, bool accept_unknown) {
  const kest *unknown = a->arch->arch == ARCH_UNKNOWN   ? a
                        : b->arch->arch == ARCH_UNKNOWN ? b
                                                        : nullptr;
  if (!unknown) return a->arch->compatible(a->arch, b->arch);
  // An unknown side passes if the caller allows it or its target is "binary". The answer is then
  // the unknown record itself, so callers learn that the pair is accepted, not which machine to
  // use.
  if (accept_unknown || (unknown->target && std::strcmp(unknown->target->name, "binary") == 0))
    return unknown->arch;
  return nullptr;
}

const char **kest_arch_list() {
  size_t count = 0;
  for (const arch_record *const *first = architectures; *first; first++)
    for (const arch_record *r = *first; r; r = r->next)
      count++;
  // One extra slot holds the terminating null. The strings stay the records' own, so only the
  // array is freed.
  auto list = static_cast<const char **>(kest_heap_alloc2(count + 1, sizeof(char *)));
  if (!list) return nullptr;
  size_t i = 0;
  for (const arch_record *const *first = architectures; *first; first++)
    for (const arch_record *r = *first; r; r = r->next)
      list[i++] = r->printable_name;
  list[i] = nullptr;
  return list;
}

bool _kest_generic_set_arch_mach(kest *handle, kest_arch arch, uint32_t machine) {
  const arch_record *r = kest_arch_by_machine(arch, machine);
  if (r) {
    handle->arch = r;
    return true;
  }
  // Even on failure the handle is left with a valid record, so code that reads `handle->arch`
  // without a check still works.
  handle->arch = &kest_unknown_arch;
  kest_set_error(KERR_BAD_VALUE);
  return false;
}

// ---------------------------------------------------------------------------
// Byte order.

namespace {

// Working byte by byte makes the result independent of the host's byte order and of the alignment
// of `p`.
template <int N> uint64_t get_big(const void *p) {
  auto b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = 0; i < N; i++)
    v = (v << 8) | b[i];
  return v;
}

template <int N> uint64_t get_little(const void *p) {
  auto b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = N - 1; i >= 0; i--)
    v = (v << 8) | b[i];
  return v;
}

// Stores the low N bytes from the last address backwards; higher bits of `v` are dropped silently.
template <int N> void put_big(uint64_t v, void *p) {
  auto b = static_cast<uint8_t *>(p);
  for (int i = N - 1; i >= 0; i--, v >>= 8)
    b[i] = uint8_t(v);
}

template <int N> void put_little(uint64_t v, void *p) {
  auto b = static_cast<uint8_t *>(p);
  for (int i = 0; i < N; i++, v >>= 8)
    b[i] = uint8_t(v);
}

// Expects `v` to have no bits above the N-byte field, which the getters ensure. For N = 2, 0xfffe
// ^ 0x8000 is 0x7ffe, and subtracting 0x8000 gives -2.
template <int N> int64_t sign_extend(uint64_t v) {
  if constexpr (N == 8) return int64_t(v);
  uint64_t sign = uint64_t(1) << (N * 8 - 1);
  return int64_t((v ^ sign) - sign);
}

} // namespace

// This and the following wrappers give the templates plain function addresses with the signatures
// of the kest_target slots; kest_filler_target installs the little-endian set.
uint64_t kest_getb64(const void *p) {
  return get_big<8>(p);
}
uint64_t kest_getl64(const void *p) {
  return get_little<8>(p);
}
int64_t kest_getb_signed_64(const void *p) {
  return sign_extend<8>(get_big<8>(p));
}
int64_t kest_getl_signed_64(const void *p) {
  return sign_extend<8>(get_little<8>(p));
}
void kest_putb64(uint64_t value, void *p) {
  put_big<8>(value, p);
}
void kest_putl64(uint64_t value, void *p) {
  put_little<8>(value, p);
}
uint64_t kest_getb32(const void *p) {
  return get_big<4>(p);
}
uint64_t kest_getl32(const void *p) {
  return get_little<4>(p);
}
int64_t kest_getb_signed_32(const void *p) {
  return sign_extend<4>(get_big<4>(p));
}
int64_t kest_getl_signed_32(const void *p) {
  return sign_extend<4>(get_little<4>(p));
}
void kest_putb32(uint64_t value, void *p) {
  put_big<4>(value, p);
}
void kest_putl32(uint64_t value, void *p) {
  put_little<4>(value, p);
}
uint64_t kest_getb16(const void *p) {
  return get_big<2>(p);
}
uint64_t kest_getl16(const void *p) {
  return get_little<2>(p);
}
int64_t kest_getb_signed_16(const void *p) {
  return sign_extend<2>(get_big<2>(p));
}
int64_t kest_getl_signed_16(const void *p) {
  return sign_extend<2>(get_little<2>(p));
}
void kest_putb16(uint64_t value, void *p) {
  put_big<2>(value, p);
}
void kest_putl16(uint64_t value, void *p) {
  put_little<2>(value, p);
}

// Handles widths without a fixed routine, such as 24 bits: bytes 01 02 03 read as 0x010203
// big-endian and 0x030201 little-endian. A width of 0 reads nothing and gives 0.
uint64_t kest_get_bits(const void *p, uint32_t bits, bool big_endian) {
  if (bits % 8 != 0 || bits > 64) KEST_INTERNAL_ERROR();
  auto b = static_cast<const uint8_t *>(p);
  uint32_t bytes = bits / 8;
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; i++)
    v = (v << 8) | b[big_endian ? i : bytes - 1 - i];
  return v;
}

void kest_put_bits(uint64_t value, void *p, uint32_t bits, bool big_endian) {
  if (bits % 8 != 0 || bits > 64) KEST_INTERNAL_ERROR();
  auto b = static_cast<uint8_t *>(p);
  uint32_t bytes = bits / 8;
  // The lowest byte is written first, so big-endian output fills from the end of the field.
  for (uint32_t i = 0; i < bytes; i++, value >>= 8)
    b[big_endian ? bytes - 1 - i : i] = uint8_t(value);
}

// Both readers stop at `end` even inside an unterminated number, so a
// damaged section never leads them past its contents.  Bits beyond the 64th
// are dropped.
uint64_t kest_read_uleb128(const uint8_t *p, const uint8_t *end, uint32_t *length) {
  uint64_t result = 0;
  uint32_t shift = 0, count = 0;
  while (p + count < end) {
    uint8_t byte = p[count++];
    // Shifting a 64-bit value by 64 or more is undefined, hence the guard. Bytes AC 02 give 0x2c +
    // (2 << 7) = 300.
    if (shift < 64) result |= uint64_t(byte & 0x7f) << shift;
    // Counting goes on past 64 bits so that `length` covers the whole encoding and the caller can
    // step over it.
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  if (length) *length = count;
  return result;
}

int64_t kest_read_sleb128(const uint8_t *p, const uint8_t *end, uint32_t *length) {
  uint64_t result = 0;
  uint32_t shift = 0, count = 0;
  // Starts at zero so that an empty range skips the sign extension below and yields 0.
  uint8_t byte = 0;
  while (p + count < end) {
    byte = p[count++];
    if (shift < 64) result |= uint64_t(byte & 0x7f) << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  // Bit 0x40 of the last byte read is the sign. The single byte 7e leaves shift at 7, and filling
  // the bits from 7 upwards gives -2. Once shift reaches 64 there is nothing left to fill.
  if (shift < 64 && (byte & 0x40)) result |= ~uint64_t(0) << shift;
  if (length) *length = count;
  return int64_t(result);
}

// Rounds down: 9 gives 3, and both 0 and 1 give 0.
uint32_t kest_log2(uint64_t value) {
  uint32_t result = 0;
  while (value >>= 1)
    result++;
  return result;
}

bool kest_verify_byte_order_match(kest *input, kest *output) {
  kest_byte_order in = input->target->data_byte_order;
  kest_byte_order out = output->target->data_byte_order;
  // A target without a definite byte order, on either side, matches anything. Only the data order
  // is compared, not the header order.
  if (in == out || in == ORDER_UNKNOWN || out == ORDER_UNKNOWN) return true;
  // Both orders are known and different here, so the input's order alone picks the message.
  if (in == ORDER_LITTLE)
    kest_get_error_handler()(
        kest_text("%B: compiled for a little endian system and target is big endian"), input);
  else
    kest_get_error_handler()(
        kest_text("%B: compiled for a big endian system and target is little endian"), input);
  // Set after the handler has run, so this is the code the caller finds.
  kest_set_error(KERR_WRONG_FORMAT);
  return false;
}

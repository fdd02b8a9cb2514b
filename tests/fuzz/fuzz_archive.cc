// Feeds arbitrary bytes to the archive reader: recognition, the symbol
// index, every member reached by iteration and by index, nested archives,
// and each member's bytes, status, symbols and relocations.  The input is
// read from memory through caller-supplied functions, so members read
// through their archive's I/O.  Damaged archives must fail with an error,
// never read outside the input.

#include "kest/archive.h"
#include "kest/kest.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int64_t LIMIT = 1 << 24;
constexpr int MEMBER_LIMIT = 200;

void read_archive(kest *archive, int depth);

void read_member(kest *member, int depth) {
  int64_t size = kest_file_size(member);
  if (size > 0 && size <= LIMIT) kest_view(member, 0, uint64_t(size));
  struct stat status;
  kest_stat_member(member, &status);
  if (!kest_check_format(member, FORMAT_OBJECT)) {
    if (depth == 0 && kest_check_format(member, FORMAT_ARCHIVE)) read_archive(member, depth + 1);
    return;
  }
  const kest_target *target = member->target;
  int64_t bound = target->symtab_size_bound(member);
  if (bound <= 0 || bound > LIMIT) return;
  std::vector<kest_symbol *> symbols(size_t(bound) / sizeof(kest_symbol *) + 1);
  if (target->read_symbols(member, symbols.data()) < 0) return;
  for (kest_section *s = member->sections; s; s = s->next) {
    if (!(s->flags & SF_RELOC)) continue;
    int64_t reloc_bound = target->reloc_size_bound(member, s);
    if (reloc_bound <= 0 || reloc_bound > LIMIT) continue;
    std::vector<kest_reloc_entry *> relocs(size_t(reloc_bound) / sizeof(kest_reloc_entry *) + 1);
    target->read_relocs(member, s, relocs.data(), symbols.data());
  }
}

void read_archive(kest *archive, int depth) {
  int count = 0;
  for (kest *m = kest_open_next_member(archive, nullptr); m != nullptr && count < MEMBER_LIMIT;
       m = kest_open_next_member(archive, m), count++)
    read_member(m, depth);
  const archive_index_entry *entry;
  int64_t i = -1;
  for (int n = 0; n < MEMBER_LIMIT; n++) {
    i = kest_archive_next_index_entry(archive, i, &entry);
    if (i < 0) break;
    if (kest *m = kest_member_at_index(archive, uint32_t(i))) read_member(m, depth);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(fuzz_quiet_handler);
  fuzz_input input{data, size};
  kest *archive = kest_open_read_custom("fuzz.a", nullptr, fuzz_input_open, &input, fuzz_input_read,
                                        nullptr, fuzz_input_stat);
  if (archive == nullptr) return 0;
  if (kest_check_format(archive, FORMAT_ARCHIVE)) read_archive(archive, 0);
  kest_close(archive);
  return 0;
}

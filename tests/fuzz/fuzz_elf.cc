// Feeds arbitrary bytes through a caller-supplied in-memory handle into the
// ELF reader: recognition, symbols, dynamic symbols, relocations, version
// tables and section contents, of the file itself or of every member when
// it is an archive. Every input must end in an answer, never in a crash or
// an out-of-bounds read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kest/archive.h"
#include "kest/elf.h"
#include "kest/kest.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void read_everything(kest *abfd) {
  const kest_target *target = abfd->target;
  std::vector<kest_symbol *> symbols;
  int64_t bound = target->symtab_size_bound(abfd);
  if (bound > 0 && bound <= (1 << 26)) {
    symbols.resize((size_t)bound / sizeof(kest_symbol *) + 1);
    if (target->read_symbols(abfd, symbols.data()) < 0) symbols.clear();
  }
  for (kest_section *s = abfd->sections; s; s = s->next) {
    if (s->size <= (1u << 20)) {
      std::vector<uint8_t> contents(s->size);
      kest_get_section_contents(abfd, s, contents.data(), 0, s->size);
    }
    if (!(s->flags & SF_RELOC) || symbols.empty()) continue;
    int64_t reloc_bound = target->reloc_size_bound(abfd, s);
    if (reloc_bound <= 0 || reloc_bound > (1 << 26)) continue;
    std::vector<kest_reloc_entry *> relocs((size_t)reloc_bound / sizeof(kest_reloc_entry *) + 1);
    target->read_relocs(abfd, s, relocs.data(), symbols.data());
  }
  bound = target->dynamic_symtab_size_bound(abfd);
  if (bound > 0 && bound <= (1 << 26)) {
    std::vector<kest_symbol *> dynamic((size_t)bound / sizeof(kest_symbol *) + 1);
    if (target->read_dynamic_symbols(abfd, dynamic.data()) >= 0) {
      int64_t reloc_bound = target->dynamic_reloc_size_bound(abfd);
      if (reloc_bound > 0 && reloc_bound <= (1 << 26)) {
        std::vector<kest_reloc_entry *> relocs((size_t)reloc_bound / sizeof(kest_reloc_entry *) +
                                               1);
        target->read_dynamic_relocs(abfd, relocs.data(), dynamic.data());
      }
    }
  }
  elf_slurp_version_tables(abfd, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(fuzz_quiet_handler);
  fuzz_input input{data, size};
  kest *abfd = kest_open_read_custom("fuzz.o", "elf32-i386", fuzz_input_open, &input,
                                     fuzz_input_read, nullptr, fuzz_input_stat);
  if (!abfd) return 0;
  if (kest_check_format(abfd, FORMAT_OBJECT)) {
    if (abfd->target->family == FAMILY_ELF) read_everything(abfd);
  } else if (kest_check_format(abfd, FORMAT_ARCHIVE)) {
    // Members read through the archive's own I/O; the archive closes them.
    int count = 0;
    for (kest *member = kest_open_next_member(abfd, nullptr); member && count < 64;
         member = kest_open_next_member(abfd, member), count++)
      if (kest_check_format(member, FORMAT_OBJECT) && member->target->family == FAMILY_ELF)
        read_everything(member);
  }
  kest_close(abfd);
  return 0;
}

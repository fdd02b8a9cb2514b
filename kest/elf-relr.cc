// Packed relative relocations (see elf-relr.h).
#include "kest/elf-relr.h"

#include <cstring>

#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/linker.h"

namespace {

constexpr uint32_t WORD = 4;
constexpr uint32_t BITMAP_WORDS = 31; // words one bitmap word covers

// The record-holding input sections of `rel_dyn`, in output order.
template <typename Visit> void for_each_part(kest_section *rel_dyn, Visit visit) {
  for (link_order *lo = rel_dyn->map_head.link_order_head; lo; lo = lo->next)
    if (lo->kind == LINK_ORDER_INDIRECT && lo->u.indirect.section &&
        lo->u.indirect.section->contents)
      visit(lo->u.indirect.section);
}

} // namespace

std::vector<uint32_t> elf_encode_relr(const std::vector<uint32_t> &addresses) {
  std::vector<uint32_t> words;
  size_t i = 0, n = addresses.size();
  while (i < n) {
    uint32_t base = addresses[i++];
    words.push_back(base);
    uint32_t where = base + WORD; // the first word the next bitmap covers
    for (;;) {
      uint32_t bitmap = 0;
      while (i < n && addresses[i] - where < BITMAP_WORDS * WORD) {
        bitmap |= 1u << ((addresses[i] - where) / WORD);
        i++;
      }
      if (!bitmap) break;
      words.push_back(bitmap << 1 | 1);
      where += BITMAP_WORDS * WORD;
    }
  }
  return words;
}

bool elf_pack_relative_relocs(kest *output, kest_section *rel_dyn, uint32_t *relative_count) {
  kest_section *relr = kest_section_by_name(output, ".relr.dyn");
  if (!relr || !rel_dyn || !relr->format_data || !rel_dyn->format_data) return true;
  elf_shdr *rel_hdr = &elf_section_data_of(rel_dyn)->this_hdr;
  elf_shdr *relr_hdr = &elf_section_data_of(relr)->this_hdr;
  if (rel_hdr->sh_type != SHT_REL) return true;

  // The records as the sort left them: relative ones first, by address.
  std::vector<uint32_t> records; // offset, info pairs
  uint64_t room = 0;
  for_each_part(rel_dyn, [&](kest_section *s) {
    for (uint32_t at = 0; at + 8 <= s->size; at += 8) {
      records.push_back(kest_getl32(s->contents + at));
      records.push_back(kest_getl32(s->contents + at + 4));
    }
    room += s->size;
  });
  uint32_t count = (uint32_t)(records.size() / 2);
  if (*relative_count > count) return false;

  // Word-aligned relative addresses are packed; any other relative record
  // stays, still before the others so that DT_RELCOUNT holds.
  std::vector<uint32_t> packed, kept;
  for (uint32_t i = 0; i < *relative_count; i++) {
    uint32_t offset = records[2 * i];
    if (offset % WORD == 0 && (packed.empty() || offset > packed.back()))
      packed.push_back(offset);
    else
      kept.insert(kept.end(), {offset, records[2 * i + 1]});
  }
  uint32_t kept_relative = (uint32_t)(kept.size() / 2);
  kept.insert(kept.end(), records.begin() + 2 * *relative_count, records.end());
  std::vector<uint32_t> words = elf_encode_relr(packed);
  uint64_t rel_size = (uint64_t)kept.size() * 4, relr_size = (uint64_t)words.size() * WORD;
  if (rel_size + relr_size > room) return false;

  // Write the kept records, then the packed words, then zeros, through the
  // parts in order (records and words never straddle a part: parts hold
  // whole 8-byte records).
  std::vector<uint32_t> stream = kept;
  stream.insert(stream.end(), words.begin(), words.end());
  size_t next = 0;
  for_each_part(rel_dyn, [&](kest_section *s) {
    for (uint32_t at = 0; at + WORD <= s->size; at += WORD)
      kest_putl32(next < stream.size() ? stream[next++] : 0, s->contents + at);
  });

  rel_hdr->sh_size = (uint32_t)rel_size;
  relr_hdr->sh_addr = rel_hdr->sh_addr + (uint32_t)rel_size;
  relr_hdr->sh_offset = rel_hdr->sh_offset + (int64_t)rel_size;
  relr_hdr->sh_size = (uint32_t)relr_size;
  relr_hdr->sh_entsize = WORD;
  relr_hdr->sh_addralign = WORD;
  *relative_count = kept_relative;
  return true;
}

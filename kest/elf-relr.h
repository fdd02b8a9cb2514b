// Packed relative relocations (-z pack-relative-relocs): the R_386_RELATIVE
// records of a position-independent output, at word-aligned addresses, are
// written in the compact SHT_RELR form that the loader reads through
// DT_RELR: an address word (even) relocates that word, and each following
// bitmap word (odd) relocates, for every bit n from 1 to 31 that is set,
// the word n - 1 words after the end of what the previous word covered.
//
// The room is the one .rel.dyn was given for those records: the records
// that stay are moved to its start and the packed words follow them
// directly, in the ".relr.dyn" section that the scripts place right after
// .rel.dyn.
#ifndef KEST_ELF_RELR_H
#define KEST_ELF_RELR_H

#include <cstdint>
#include <vector>

struct kest;
struct kest_section;

// The packed form of the ascending, word-aligned addresses `addresses`.
std::vector<uint32_t> elf_encode_relr(const std::vector<uint32_t> &addresses);

// Packs the relative records of the sorted dynamic relocation section
// `rel_dyn` (its first *relative_count records) into the output's
// ".relr.dyn", when the output has one; *relative_count becomes the
// number of relative records left in `rel_dyn`. False when the records
// cannot be read back.
bool elf_pack_relative_relocs(kest *output, kest_section *rel_dyn, uint32_t *relative_count);

#endif

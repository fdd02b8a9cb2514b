// Program-property notes: reading the inputs' notes and making the merged
// one (see elf-property.h).
#include "kest/elf-property.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

namespace {

constexpr uint32_t NT_PROPERTY_TYPE_0 = 5;
constexpr uint32_t NOTE_HEADER_SIZE = 16; // sizes, type and "GNU\0"

// How a property combines over the inputs, by the ranges of its type that
// the generic and the x86 psABI reserve.
enum property_rule { RULE_DROP, RULE_AND, RULE_OR, RULE_OR_AND };

property_rule rule_of(uint32_t type) {
  if ((type >= 0xb0000000 && type <= 0xb0007fff) || (type >= 0xc0000002 && type <= 0xc0007fff))
    return RULE_AND;
  if ((type >= 0xb0008000 && type <= 0xb000ffff) || (type >= 0xc0008000 && type <= 0xc000ffff))
    return RULE_OR;
  if (type >= 0xc0010000 && type <= 0xc0017fff) return RULE_OR_AND;
  return RULE_DROP;
}

struct property {
  uint32_t type;
  uint32_t value;
};

// Adds the 4-byte properties of one note descriptor to `found` (ORing
// repeats). False when the descriptor is malformed.
bool read_descriptor(const elf_file_data *tdata, const uint8_t *p, uint32_t size,
                     std::vector<property> &found) {
  while (size) {
    if (size < 8) return false;
    uint32_t type = elf_get32(tdata, p);
    uint32_t data_size = elf_get32(tdata, p + 4);
    uint32_t room = (uint32_t)(((uint64_t)data_size + 3) & ~3ull);
    if (room > size - 8 || data_size != room) return false;
    if (data_size == 4 && rule_of(type) != RULE_DROP) {
      uint32_t value = elf_get32(tdata, p + 8);
      auto same = std::find_if(found.begin(), found.end(),
                               [type](const property &q) { return q.type == type; });
      if (same != found.end())
        same->value |= value;
      else
        found.push_back({type, value});
    }
    p += 8 + room;
    size -= 8 + room;
  }
  return true;
}

// The properties of one input's property sections. A damaged note makes
// the input count as claiming nothing, which is always safe.
std::vector<property> read_input_properties(kest *input) {
  std::vector<property> found;
  const elf_file_data *tdata = elf_tdata(input);
  int64_t file_size = kest_file_size(input);
  std::vector<uint8_t> bytes;
  for (kest_section *s = input->sections; s; s = s->next) {
    if (!s->format_data || strcmp(s->name, ELF_PROPERTY_SECTION_NAME) != 0) continue;
    if (elf_section_data_of(s)->this_hdr.sh_type != SHT_NOTE) continue;
    // A size from a damaged header that the file cannot hold is not
    // allocated first.
    if (file_size >= 0 && s->size > (uint64_t)file_size) return {};
    bytes.resize(s->size);
    if (s->size && !kest_get_section_contents(input, s, bytes.data(), 0, s->size)) return {};
    for (uint64_t at = 0; at < s->size;) {
      if (s->size - at < 12) return {};
      const uint8_t *p = bytes.data() + at;
      uint32_t name_size = elf_get32(tdata, p);
      uint32_t desc_size = elf_get32(tdata, p + 4);
      uint32_t type = elf_get32(tdata, p + 8);
      uint64_t name_room = ((uint64_t)name_size + 3) & ~3ull;
      uint64_t desc_room = ((uint64_t)desc_size + 3) & ~3ull;
      if (name_room + desc_room > s->size - at - 12) return {};
      if (type == NT_PROPERTY_TYPE_0 && name_size == 4 && memcmp(p + 12, "GNU", 4) == 0 &&
          !read_descriptor(tdata, p + 12 + name_room, desc_size, found))
        return {};
      at += 12 + name_room + desc_room;
    }
  }
  return found;
}

bool takes_part(const kest *input) {
  if (!input->target || input->target->family != FAMILY_ELF || input->format != FORMAT_OBJECT ||
      (input->file_flags & FILE_DYNAMIC))
    return false;
  // Inputs read only for their symbols bring no code.
  for (const kest_section *s = input->sections; s; s = s->next)
    if (s->info_kind == SEC_INFO_JUST_SYMBOLS) return false;
  return true;
}

// Folds one input's properties into the merged list.
void merge_input(std::vector<property> &merged, const std::vector<property> &own, bool first) {
  if (first) {
    merged = own;
    return;
  }
  auto find = [](const std::vector<property> &list, uint32_t type) {
    return std::find_if(list.begin(), list.end(),
                        [type](const property &q) { return q.type == type; });
  };
  std::vector<property> result;
  for (const property &m : merged) {
    auto o = find(own, m.type);
    switch (rule_of(m.type)) {
    case RULE_AND:
      if (o != own.end()) result.push_back({m.type, m.value & o->value});
      break;
    case RULE_OR_AND:
      if (o != own.end()) result.push_back({m.type, m.value | o->value});
      break;
    case RULE_OR:
      result.push_back({m.type, o != own.end() ? m.value | o->value : m.value});
      break;
    case RULE_DROP:
      break;
    }
  }
  for (const property &o : own)
    if (rule_of(o.type) == RULE_OR && find(merged, o.type) == merged.end()) result.push_back(o);
  merged.swap(result);
}

} // namespace

kest_section *elf_merge_program_properties(link_context *ctx) {
  std::vector<property> merged;
  kest *first = nullptr;
  for (kest *input = ctx->input_files; input; input = input->next_input) {
    if (!takes_part(input)) continue;
    merge_input(merged, read_input_properties(input), !first);
    if (!first) first = input;
    // Left out of relocatable links too, where the merged note stands
    // for them.
    for (kest_section *s = input->sections; s; s = s->next)
      if (s->format_data && strcmp(s->name, ELF_PROPERTY_SECTION_NAME) == 0 &&
          elf_section_data_of(s)->this_hdr.sh_type == SHT_NOTE) {
        s->output_section = &kest_abs_section;
        s->flags |= SF_EXCLUDE;
      }
  }
  // An AND property without any bit left claims nothing.
  merged.erase(
      std::remove_if(merged.begin(), merged.end(),
                     [](const property &q) { return rule_of(q.type) == RULE_AND && q.value == 0; }),
      merged.end());
  if (!first || merged.empty()) return nullptr;
  std::sort(merged.begin(), merged.end(),
            [](const property &a, const property &b) { return a.type < b.type; });

  uint32_t size = NOTE_HEADER_SIZE + 12 * (uint32_t)merged.size();
  // The first input may have a (now excluded) section of the same name.
  // The note is written like an input section, from its contents.
  kest_section *note = kest_make_section_anyway_with_flags(
      first, ELF_PROPERTY_SECTION_NAME,
      SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_CONTENTS | SF_IN_MEMORY);
  if (!note || !note->format_data) return nullptr;
  uint8_t *contents = static_cast<uint8_t *>(kest_zalloc(first, size));
  if (!contents) return nullptr;
  note->align_power = 2;
  note->size = size;
  note->contents = contents;
  elf_section_data_of(note)->this_hdr.sh_type = SHT_NOTE;
  kest_putl32(4, contents);
  kest_putl32(size - NOTE_HEADER_SIZE, contents + 4);
  kest_putl32(NT_PROPERTY_TYPE_0, contents + 8);
  memcpy(contents + 12, "GNU", 4);
  uint8_t *p = contents + NOTE_HEADER_SIZE;
  for (const property &q : merged) {
    kest_putl32(q.type, p);
    kest_putl32(4, p + 4);
    kest_putl32(q.value, p + 8);
    p += 12;
  }
  return note;
}

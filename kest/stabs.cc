// Editing of stabs debugging sections.
//
// Linking a ".stab" section walks its 12-byte entries once: every string
// goes into the link's merged table (its offset there is remembered per
// entry), every header after the link's first and the stabs of header files
// already seen are marked deleted (-1).  Nothing is moved until the section
// is written; until then `skip_before` says how many bytes of deleted
// entries precede each entry, which is all the offset translation needs.
//
// The input is never trusted: entry counts come from the section size,
// string offsets are checked against ".stabstr" (which is copied with an
// extra NUL so that no string runs past it), and a header file's stabs are
// only folded into an N_EXCL when its N_BINCL is closed by an N_EINCL
// before the next object's header.
#include "kest/stabs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kest/elf-gc.h"
#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

namespace {

// Whether `s` claims more bytes than its file holds, where they would be
// read from the file: such a read fails, so nothing is allocated for it.
bool beyond_file(kest *input, const kest_section *s) {
  if (!(s->flags & SF_CONTENTS) || (s->flags & SF_IN_MEMORY)) return false;
  const elf_section_data *esd = elf_section_data_of(s);
  if (esd && esd->compressed) return false;
  int64_t file_size = kest_file_size(input);
  return file_size >= 0 && s->size > (uint64_t)file_size;
}

bool discarded(const kest_section *s) {
  return s->output_section && kest_is_abs_section(s->output_section);
}

uint32_t get32(const kest *abfd, const uint8_t *p) {
  return (uint32_t)abfd->target->get32(p);
}

kest_hash_entry *include_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                   const char *key) {
  if (!block) block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(include_entry)));
  if (!block) return nullptr;
  block = hash_new_entry(block, table, key);
  if (block) reinterpret_cast<include_entry *>(block)->totals = nullptr;
  return block;
}

stabs_link_info *new_link_info() {
  auto *info = static_cast<stabs_link_info *>(std::calloc(1, sizeof(stabs_link_info)));
  if (!info) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  info->merged_strings = string_table_create();
  // The empty string comes first, at offset 0.
  if (!info->merged_strings || string_table_add(info->merged_strings, "", true, true) != 0 ||
      !hash_table_init(&info->include_table, include_new_entry, sizeof(include_entry))) {
    string_table_free(info->merged_strings);
    std::free(info);
    return nullptr;
  }
  info->include_table_made = true;
  return info;
}

void fill_skip_before(stabs_section_info *info) {
  uint32_t skipped = 0;
  for (uint32_t i = 0; i < info->count; i++) {
    info->skip_before[i] = skipped;
    if (info->string_indexes[i] == -1) skipped += STAB_ENTRY_SIZE;
  }
}

void invalid_string_index(kest *input, kest_section *stab, uint32_t entry) {
  kest_get_error_handler()("%B(%A+0x%lx): Stabs entry has invalid string index.", input, stab,
                           (unsigned long)entry * STAB_ENTRY_SIZE);
  kest_set_error(KERR_BAD_VALUE);
}

// The checksum of the header file whose N_BINCL is entry `bincl`: the
// characters of the strings of its own entries (not of nested header
// files), without the type numbers that follow a '('.  False with
// *closed unset when no N_EINCL closes it before the next header or the
// end of the section; false with the error set for a bad string index.
bool header_checksum(kest *input, kest_section *stab, const uint8_t *stabs, uint32_t count,
                     uint32_t bincl, const char *strings, uint64_t strings_size,
                     uint64_t string_base, std::string &text, int32_t *sum, bool *closed) {
  *closed = false;
  *sum = 0;
  text.clear();
  uint32_t nest = 0;
  for (uint32_t j = bincl + 1; j < count; j++) {
    const uint8_t *p = stabs + (size_t)j * STAB_ENTRY_SIZE;
    uint8_t type = p[STAB_TYPE];
    if (type == N_UNDF) break;
    if (type == N_EXCL) continue;
    if (type == N_EINCL) {
      if (nest == 0) {
        *closed = true;
        return true;
      }
      nest--;
      continue;
    }
    if (type == N_BINCL) {
      nest++;
      continue;
    }
    if (nest != 0) continue;
    uint64_t at = string_base + get32(input, p + STAB_STRDX);
    if (at >= strings_size) {
      invalid_string_index(input, stab, j);
      return false;
    }
    uint32_t value = 0;
    for (const char *s = strings + at; *s;) {
      char c = *s++;
      value += (uint32_t)(int32_t)(signed char)c;
      text.push_back(c);
      // Type numbers differ between objects that include the same file.
      if (c == '(')
        while (*s >= '0' && *s <= '9')
          s++;
    }
    *sum = (int32_t)((uint32_t)*sum + value);
  }
  return true;
}

// Marks the stabs of an already seen header file deleted: everything up to
// and including its closing N_EINCL, except N_EXCL entries and the entries
// of nested header files, which are judged on their own.
uint32_t delete_header_stabs(const uint8_t *stabs, uint32_t count, uint32_t bincl,
                             int32_t *indexes) {
  uint32_t deleted = 0;
  uint32_t nest = 0;
  for (uint32_t j = bincl + 1; j < count; j++) {
    uint8_t type = stabs[(size_t)j * STAB_ENTRY_SIZE + STAB_TYPE];
    if (type == N_EINCL) {
      if (nest == 0) {
        if (indexes[j] != -1) deleted++;
        indexes[j] = -1;
        break;
      }
      nest--;
    } else if (type == N_BINCL) {
      nest++;
    } else if (type != N_EXCL && nest == 0) {
      if (indexes[j] != -1) deleted++;
      indexes[j] = -1;
    }
  }
  return deleted;
}

} // namespace

bool stabs_link_section(kest *input, stabs_link_info **infop, kest_section *stab,
                        kest_section *stabstr, void **section_info, uint32_t *string_offset) {
  if (stab->size == 0 || stabstr->size == 0) return true;
  // A partial entry would be read past; such a section is copied as read.
  if (stab->size % STAB_ENTRY_SIZE != 0) return true;
  if (stabstr->flags & SF_RELOC) return true;
  if (discarded(stab) || discarded(stabstr)) return true;
  if (stab->info_kind != SEC_INFO_NONE) return true;

  stabs_link_info *info = *infop;
  bool first = false;
  if (!info) {
    info = new_link_info();
    if (!info) return false;
    *infop = info;
  }
  if (!info->merged_string_section) {
    kest_section *merged = kest_make_section_anyway_with_flags(
        input, ".stabstr", SF_LINKER_CREATED | SF_DEBUG | SF_CONTENTS | SF_READONLY);
    if (!merged) return false;
    merged->align_power = 0;
    // A string table, like the inputs' (the output's .stab links to it).
    if (merged->format_data) elf_section_data_of(merged)->this_hdr.sh_type = SHT_STRTAB;
    info->merged_string_section = merged;
    // Only the link's first header entry is kept.
    first = true;
  }

  if (beyond_file(input, stab) || beyond_file(input, stabstr)) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  uint32_t count = stab->size / STAB_ENTRY_SIZE;
  auto *secinfo = static_cast<stabs_section_info *>(kest_zalloc(input, sizeof(stabs_section_info)));
  if (!secinfo) return false;
  secinfo->string_indexes = static_cast<int32_t *>(kest_zalloc2(input, count, sizeof(int32_t)));
  if (!secinfo->string_indexes) return false;
  secinfo->count = count;

  uint32_t strings_size = stabstr->size;
  uint8_t *stabs = static_cast<uint8_t *>(std::malloc(stab->size));
  // One NUL more than the section holds ends a last string left open.
  char *strings = static_cast<char *>(std::malloc((size_t)strings_size + 1));
  struct buffers {
    uint8_t *a;
    char *b;
    ~buffers() {
      std::free(a);
      std::free(b);
    }
  } owned{stabs, strings};
  if (!stabs || !strings) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  if (!kest_get_section_contents(input, stab, stabs, 0, stab->size) ||
      !kest_get_section_contents(input, stabstr, strings, 0, strings_size))
    return false;
  strings[strings_size] = 0;

  int32_t *indexes = secinfo->string_indexes;
  uint64_t string_base = 0;
  uint64_t next_base = string_offset ? *string_offset : 0;
  uint32_t deleted = 0;
  std::string text;
  for (uint32_t i = 0; i < count; i++) {
    if (indexes[i] != 0) continue;
    const uint8_t *p = stabs + (size_t)i * STAB_ENTRY_SIZE;
    uint8_t type = p[STAB_TYPE];
    if (type == N_UNDF) {
      // A header: its value is the size of its object's strings, which
      // the next object's strings follow.
      string_base = next_base;
      next_base += get32(input, p + STAB_VALUE);
      if (string_offset) *string_offset = (uint32_t)next_base;
      if (!first) {
        indexes[i] = -1;
        deleted++;
        continue;
      }
      first = false;
    }
    uint64_t at = string_base + get32(input, p + STAB_STRDX);
    if (at >= strings_size) {
      invalid_string_index(input, stab, i);
      return false;
    }
    const char *string = strings + at;
    int32_t merged = string_table_add(info->merged_strings, string, true, true);
    if (merged < 0) return false;
    indexes[i] = merged;
    if (type != N_BINCL) continue;

    int32_t sum;
    bool closed;
    if (!header_checksum(input, stab, stabs, count, i, strings, strings_size, string_base, text,
                         &sum, &closed))
      return false;
    // A header file left open is kept as it is.
    if (!closed) continue;
    auto *entry =
        reinterpret_cast<include_entry *>(hash_lookup(&info->include_table, string, true, true));
    auto *exclusion = static_cast<stabs_exclusion *>(kest_alloc(input, sizeof(stabs_exclusion)));
    if (!entry || !exclusion) return false;
    exclusion->offset = i * STAB_ENTRY_SIZE;
    exclusion->sum = sum;
    exclusion->type = N_BINCL;
    exclusion->next = secinfo->exclusions;
    secinfo->exclusions = exclusion;
    const include_total *seen = entry->totals;
    for (; seen; seen = seen->next)
      if (seen->sum == sum && seen->length == text.size() &&
          std::memcmp(seen->symbols, text.data(), text.size()) == 0)
        break;
    if (seen) {
      exclusion->type = N_EXCL;
      deleted += delete_header_stabs(stabs, count, i, indexes);
      continue;
    }
    auto *total =
        static_cast<include_total *>(hash_allocate(&info->include_table, sizeof(include_total)));
    char *symbols = static_cast<char *>(
        hash_allocate(&info->include_table, text.empty() ? 1 : (uint32_t)text.size()));
    if (!total || !symbols) return false;
    std::memcpy(symbols, text.data(), text.size());
    total->sum = sum;
    total->length = (uint32_t)text.size();
    total->symbols = symbols;
    total->next = entry->totals;
    entry->totals = total;
  }

  stab->raw_size = stab->size;
  stab->size = (count - deleted) * STAB_ENTRY_SIZE;
  if (stab->size == 0) stab->flags |= SF_EXCLUDE | SF_KEEP;
  stabstr->flags |= SF_EXCLUDE | SF_KEEP;
  info->merged_string_section->size = string_table_size(info->merged_strings);
  if (deleted) {
    secinfo->skip_before = static_cast<uint32_t *>(kest_alloc2(input, count, sizeof(uint32_t)));
    if (!secinfo->skip_before) return false;
    fill_skip_before(secinfo);
  }
  *section_info = secinfo;
  return true;
}

bool stabs_discard_entries(kest *input, kest_section *stab, void *section_info,
                           stabs_is_deleted_fn is_deleted, void *state) {
  auto *info = static_cast<stabs_section_info *>(section_info);
  if (stab->size == 0 || !info || discarded(stab)) return false;
  uint32_t raw = stab->raw_size ? stab->raw_size : stab->size;
  if (raw % STAB_ENTRY_SIZE != 0 || raw / STAB_ENTRY_SIZE != info->count) return false;
  uint8_t *stabs = static_cast<uint8_t *>(std::malloc(raw));
  if (!stabs) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  if (!kest_get_section_contents(input, stab, stabs, 0, raw)) {
    std::free(stabs);
    return false;
  }
  // -1 outside a function, 0 in a kept one, 1 in a removed one.
  int in_function = -1;
  uint32_t deleted = 0;
  int32_t *indexes = info->string_indexes;
  auto drop = [&](uint32_t i) {
    indexes[i] = -1;
    deleted++;
  };
  for (uint32_t i = 0; i < info->count; i++) {
    if (indexes[i] == -1) continue;
    uint8_t type = stabs[(size_t)i * STAB_ENTRY_SIZE + STAB_TYPE];
    uint32_t value_field = i * STAB_ENTRY_SIZE + STAB_VALUE;
    if (type == N_FUN) {
      // The merged table holds the empty string at offset 0: an N_FUN
      // without a name ends a function.
      if (indexes[i] != 0) {
        in_function = 0;
        if (is_deleted(value_field, state)) {
          drop(i);
          in_function = 1;
        }
      } else {
        if (in_function != 0) drop(i);
        in_function = -1;
      }
    } else if (in_function == 1) {
      drop(i);
    } else if (in_function == -1 && (type == N_STSYM || type == N_LCSYM) &&
               is_deleted(value_field, state)) {
      drop(i);
    }
  }
  std::free(stabs);
  if (deleted == 0) return false;
  stab->size -= deleted * STAB_ENTRY_SIZE;
  if (stab->size == 0) stab->flags |= SF_EXCLUDE | SF_KEEP;
  if (!info->skip_before) {
    info->skip_before = static_cast<uint32_t *>(kest_alloc2(input, info->count, sizeof(uint32_t)));
    if (!info->skip_before) return false;
  }
  fill_skip_before(info);
  return true;
}

bool stabs_write_section(kest *output, stabs_link_info *link, kest_section *stab,
                         void *section_info, uint8_t *contents) {
  auto *info = static_cast<stabs_section_info *>(section_info);
  kest_section *os = stab->output_section;
  if (!info)
    return stab->size == 0 ||
           kest_set_section_contents(output, os, contents, stab->output_offset, stab->size);
  uint32_t raw = stab->raw_size ? stab->raw_size : stab->size;
  for (const stabs_exclusion *e = info->exclusions; e; e = e->next) {
    if (raw < STAB_ENTRY_SIZE || e->offset > raw - STAB_ENTRY_SIZE) {
      KEST_ASSERT(false);
      continue;
    }
    uint8_t *p = contents + e->offset;
    output->target->put32((uint32_t)e->sum, p + STAB_VALUE);
    p[STAB_TYPE] = e->type;
  }
  uint32_t written = 0;
  uint32_t count = raw / STAB_ENTRY_SIZE < info->count ? raw / STAB_ENTRY_SIZE : info->count;
  for (uint32_t i = 0; i < count; i++) {
    if (info->string_indexes[i] == -1) continue;
    uint8_t *p = contents + written;
    if (written != i * STAB_ENTRY_SIZE)
      std::memmove(p, contents + (size_t)i * STAB_ENTRY_SIZE, STAB_ENTRY_SIZE);
    output->target->put32((uint32_t)info->string_indexes[i], p + STAB_STRDX);
    if (p[STAB_TYPE] == N_UNDF) {
      // The one header left describes the whole output section.
      KEST_ASSERT(written == 0);
      uint32_t strings = link && link->merged_strings ? string_table_size(link->merged_strings) : 0;
      output->target->put32(strings, p + STAB_VALUE);
      uint32_t entries = os ? os->size / STAB_ENTRY_SIZE : 0;
      output->target->put16((uint16_t)(entries ? entries - 1 : 0), p + STAB_DESC);
    }
    written += STAB_ENTRY_SIZE;
  }
  KEST_ASSERT(written == stab->size);
  uint32_t size = stab->size <= raw ? stab->size : raw;
  if (size == 0) return true;
  return kest_set_section_contents(output, os, contents, stab->output_offset, size);
}

void stabs_free_link_info(stabs_link_info *info) {
  if (!info) return;
  string_table_free(info->merged_strings);
  if (info->include_table_made) hash_table_free(&info->include_table);
  std::free(info);
}

bool stabs_write_strings(kest *output, stabs_link_info *info) {
  if (!info) return true;
  kest_section *merged = info->merged_string_section;
  bool ok = true;
  if (merged && merged->output_section && !discarded(merged) && !(merged->flags & SF_EXCLUDE)) {
    uint32_t size = string_table_size(info->merged_strings);
    kest_section *os = merged->output_section;
    KEST_ASSERT((uint64_t)merged->output_offset + size <= os->size);
    char *buffer = static_cast<char *>(std::calloc(1, size ? size : 1));
    if (!buffer) {
      kest_set_error(KERR_NO_MEMORY);
      ok = false;
    } else {
      for (const string_table_entry *e = info->merged_strings->first_string; e;
           e = e->next_string) {
        size_t length = std::strlen(e->root.string) + 1;
        if (e->offset >= 0 && (uint64_t)e->offset + length <= size)
          std::memcpy(buffer + e->offset, e->root.string, length);
      }
      ok = size == 0 || kest_set_section_contents(output, os, buffer, merged->output_offset, size);
      std::free(buffer);
    }
  }
  stabs_free_link_info(info);
  return ok;
}

int64_t stabs_section_offset(const kest_section *stab, uint32_t offset) {
  if (stab->info_kind != SEC_INFO_STABS || !stab->section_info) return offset;
  const auto *info = static_cast<const stabs_section_info *>(stab->section_info);
  uint32_t raw = stab->raw_size;
  if (offset >= raw) return (int64_t)offset - raw + stab->size;
  if (!info->skip_before) return offset;
  uint32_t i = offset / STAB_ENTRY_SIZE;
  if (i >= info->count) return offset;
  if (info->string_indexes[i] == -1) return -1;
  return (int64_t)offset - info->skip_before[i];
}

// ---------------------------------------------------------------------------

namespace {

bool is_stab_name(const char *name) {
  if (std::strncmp(name, ".stab", 5) != 0) return false;
  if (name[5] == 0) return true;
  return name[5] == '.' && name[6] >= '0' && name[6] <= '9';
}

bool hits_removed(uint32_t offset, void *walk) {
  return elf_reloc_hits_removed_section(offset, static_cast<reloc_walk *>(walk));
}

} // namespace

bool elf_link_stabs_sections(kest *input, link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table || (input->file_flags & FILE_DYNAMIC)) return true;
  if (ctx->native_format_compat || ctx->strip_mode == STRIP_ALL ||
      ctx->strip_mode == STRIP_DEBUGGER)
    return true;
  kest_section *stabstr = kest_section_by_name(input, ".stabstr");
  if (!stabstr) return true;
  uint32_t string_offset = 0;
  for (kest_section *s = input->sections; s; s = s->next) {
    if (!is_stab_name(s->name) || (s->flags & SF_MERGE) || discarded(s)) continue;
    auto *info = static_cast<stabs_link_info *>(table->stab_info);
    void *secinfo = nullptr;
    bool ok = stabs_link_section(input, &info, s, stabstr, &secinfo, &string_offset);
    table->stab_info = info;
    if (!ok) return false;
    if (secinfo) {
      s->section_info = secinfo;
      s->info_kind = SEC_INFO_STABS;
    }
  }
  return true;
}

bool elf_discard_stabs_entries(kest *input, link_context *ctx) {
  bool changed = false;
  for (kest_section *s = input->sections; s; s = s->next) {
    if (s->info_kind != SEC_INFO_STABS || s->size == 0 || discarded(s)) continue;
    if (!(s->flags & SF_RELOC) || s->reloc_count == 0) continue;
    reloc_walk walk;
    if (!elf_reloc_walk_open(input, s, ctx, &walk)) {
      elf_reloc_walk_close(&walk);
      if (ctx->callback_table)
        ctx->callback_table->report_error("%P%X: can not read symbols: %E\n");
      return changed;
    }
    if (stabs_discard_entries(input, s, s->section_info, hits_removed, &walk)) changed = true;
    elf_reloc_walk_close(&walk);
  }
  return changed;
}

bool elf_write_stabs_section(kest *output, link_context *ctx, kest_section *stab,
                             uint8_t *contents) {
  elf_link_table *table = elf_hash_table(ctx);
  auto *info = table ? static_cast<stabs_link_info *>(table->stab_info) : nullptr;
  return stabs_write_section(output, info, stab, stab->section_info, contents);
}

bool elf_write_stabs_strings(kest *output, link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table || !table->stab_info) return true;
  auto *info = static_cast<stabs_link_info *>(table->stab_info);
  table->stab_info = nullptr;
  return stabs_write_strings(output, info);
}

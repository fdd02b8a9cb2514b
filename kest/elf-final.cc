// The ELF final link; elf_final_link at the end of this file runs its steps in order.
//
// Symbols are collected into one buffer and written once .strtab is final:
// the string table merges suffixes, so its offsets exist only at the end.
// Output relocation records are kept per output relocation header in
// memory until every global symbol has its final index.

#include "kest/elf-final.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kest/elf-dynamic.h"
#include "kest/elf-eh-frame.h"
#include "kest/elf-gc.h"
#include "kest/elf-relr.h"
#include "kest/elf-strtab.h"
#include "kest/elf-write.h"
#include "kest/elf32-i386.h"
#include "kest/merge.h"
#include "kest/reloc.h"
#include "kest/stabs.h"

namespace {

// The handler is fetched again for every message, so one that is installed while the link runs
// takes effect at once.
kest_error_handler_fn handler() {
  return kest_get_error_handler();
}

// Records the error and returns false, so that a bool function can end with `return fail(code)`.
// Functions that return a count, or that must also set a failure flag, set the error themselves.
bool fail(kest_error code) {
  kest_set_error(code);
  return false;
}

constexpr uint8_t STT_RELC = 8;  // complex relocation symbol, unsigned
constexpr uint8_t STT_SRELC = 9; // complex relocation symbol, signed
// Bounds both a whole complex symbol name and a name embedded in it. The stack buffers of
// complex_symbol and complex_reference have this size plus one for the terminator, so raising it
// enlarges their frames.
constexpr uint32_t COMPLEX_NAME_MAX = 4095;

// Asked before elf_tdata or the ELF section data of a handle is used: a raw binary or hex input
// carries neither. It is false for a null handle, so sections without an owner can be passed
// through it.
bool is_elf_object(const kest *handle) {
  return handle && handle->target && handle->target->family == FAMILY_ELF && handle->format_data &&
         handle->format == FORMAT_OBJECT;
}

bool is_shared_input(const kest *input) {
  return (input->file_flags & FILE_DYNAMIC) != 0;
}

// Zero means that the output section has no header of its own. It cannot clash with a real number,
// because header 0 is the null section in ELF.
uint32_t section_number(const kest_section *output_section) {
  const elf_section_data *esd = output_section ? elf_section_data_of(output_section) : nullptr;
  return esd ? esd->this_index : 0;
}

// A section whose output section is the discard placeholder.
bool is_discarded(const kest_section *section) {
  // The absolute section itself does not count, and neither do merged and just-symbols sections:
  // for those two kinds an absolute output section is not taken as a sign that they were dropped.
  return section && !kest_is_abs_section(section) && section->output_section == &kest_abs_section &&
         section->info_kind != SEC_INFO_MERGE && section->info_kind != SEC_INFO_JUST_SYMBOLS;
}

// In a symbol table header sh_info is the index of the first global symbol, which equals the
// number of locals including the null symbol. Hence the test `symndx >= locals` used throughout
// picks out the globals.
uint32_t local_count_of(const elf_file_data *tdata) {
  if (!tdata->symtab_section) return 0;
  return tdata->symtab_hdr.sh_info;
}

uint32_t symbol_total_of(const elf_file_data *tdata) {
  if (!tdata->symtab_section) return 0;
  return tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM;
}

// The output buffer of one output relocation header lives in the header's
// otherwise unused `contents` slot while the final link runs.
uint8_t *reloc_records(elf_shdr *hdr) {
  // elf_final_link allocates this buffer once the layout is known, elf_write_input_relocs appends
  // to it, and free_state releases it and clears the slot again.
  return const_cast<uint8_t *>(hdr->contents);
}

// Makes room for `needed` elements by doubling from the present capacity, or from 16 when there is
// none: a request for 100 on an empty array gives 128. The block may move, so pointers into the
// array do not survive a call. On failure the array and its capacity stay as they were and the
// caller still owns the old block.
template <class T> bool grow(T *&array, uint32_t &capacity, uint32_t needed) {
  if (needed <= capacity) return true;
  uint64_t want = capacity ? capacity : 16;
  while (want < needed)
    want *= 2;
  void *block = kest_heap_realloc(array, want * sizeof(T));
  if (!block) return false;
  array = static_cast<T *>(block);
  capacity = (uint32_t)want;
  return true;
}

// Whether `size` bytes of an input section read from its file can be there
// at all: a damaged header can claim gigabytes, which must fail the link
// as truncated rather than be allocated. Asked only when a buffer would
// grow, so that the file's size is looked up rarely. A compressed section
// inflates past its file's size; its size was bounded when it was read.
bool fits_in_file(kest *input, kest_section *section, uint32_t size) {
  if (elf_section_data_of(section)->compressed) return true;
  int64_t file_size = kest_file_size(input);
  // A negative result is not held against the section: it passes here, and reading the contents
  // has to succeed by itself.
  return file_size < 0 || size <= file_size;
}

// Without a keep table no name is listed, so STRIP_SOME then drops whatever no relocation or group
// forces into the output.
bool keep_listed(const link_context *ctx, const char *name) {
  return ctx->keep_symbols && hash_lookup(ctx->keep_symbols, name, false, false) != nullptr;
}

elf_link_table *table_of(const final_link_state *state) {
  return elf_hash_table(state->ctx);
}

// Zero when the link has no thread-local section, so that subtracting the base leaves a value
// unchanged.
uint32_t tls_base(const final_link_state *state) {
  elf_link_table *table = table_of(state);
  return table && table->tls_section ? table->tls_section->address : 0;
}

// Fills in the section index and value of a symbol defined in `section`
// (an input section, or one of the standard sections); false when the
// section's output section has no number.
bool place_in_output(final_link_state *state, elf_sym *out, kest_section *section) {
  // The value must come in relative to `section`, since the section's place is added to it here.
  // For the standard sections, and for one whose output section is absolute, the value is left as
  // it is and just the index is set.
  bool relocatable = state->ctx->emit_relocatable;
  if (kest_is_abs_section(section)) {
    out->st_shndx = ELF_SHN_ABS;
    return true;
  }
  if (kest_is_und_section(section)) {
    out->st_shndx = ELF_SHN_UNDEF;
    return true;
  }
  if (kest_is_com_section(section)) {
    out->st_shndx = ELF_SHN_COMMON;
    return true;
  }
  kest_section *os = section->output_section;
  if (!os || kest_is_abs_section(os)) {
    out->st_shndx = ELF_SHN_ABS;
    return true;
  }
  // Without a number there is nothing st_shndx could name, so the caller has to report the
  // failure. The value has not been touched at this point.
  uint32_t index = section_number(os);
  if (index == 0) return false;
  out->st_shndx = (int32_t)index;
  // For example, value 0x10 in a section placed at offset 0x200 becomes 0x210 in a relocatable
  // output. In a final link whose output section lies at 0x08049000 it becomes 0x08049210.
  out->st_value += section->output_offset;
  if (!relocatable) {
    out->st_value += os->address;
    // In a linked file a thread-local symbol holds its offset from the start of the TLS block, not
    // an address.
    if (ELF32_ST_TYPE(out->st_info) == STT_TLS) out->st_value -= tls_base(state);
  }
  return true;
}

// Writes local symbol `index` of the input being linked; false on failure.
bool write_local(final_link_state *state, kest *input, uint32_t index) {
  // Works on a copy: relocate_section later reads the same local_syms entry and needs the value
  // and section index of the input, not those of the output.
  elf_file_data *tdata = elf_tdata(input);
  elf_sym out = state->local_syms[index];
  kest_section *section = state->local_sections[index];
  // Merging moves entries around, so the value is mapped to where the entry ended up, and
  // `section` may change along with it. The placement below must therefore use the updated
  // section.
  if (section && section->info_kind == SEC_INFO_MERGE && !state->ctx->emit_relocatable &&
      ELF32_ST_TYPE(out.st_info) != STT_SECTION)
    out.st_value = elf_merged_value(state->output, &section, out.st_value);
  const char *name = elf_symbol_name(input, &tdata->symtab_hdr, &state->local_syms[index], section);
  if (!section || !place_in_output(state, &out, section)) {
    handler()("%B: could not find output section %A for input section %A", state->output,
              section ? section->output_section : &kest_und_section,
              section ? section : &kest_und_section);
    return fail(KERR_BAD_VALUE);
  }
  // elf_emit_symbol appends at the current count and then advances it, so the count read before
  // the call is the index this symbol receives.
  int32_t at = (int32_t)state->output->symbol_count;
  int written = elf_emit_symbol(state, name, &out, section, nullptr);
  if (written == 0) return false;
  // Recording the index makes later relocations and group signatures reuse this symbol instead of
  // writing it a second time.
  if (written == 1) state->local_indexes[index] = at;
  return true;
}

// The three per-local-symbol arrays share one capacity.
bool grow_locals(final_link_state *state, uint32_t needed) {
  // Each array grows from its own copy of the shared capacity. Were one variable passed to all
  // three calls, the first would raise it and the others would find nothing to do. The shared
  // value is stored once all three have succeeded, so after a failure it still holds for every
  // array.
  if (needed <= state->locals_capacity) return true;
  uint32_t capacity = state->locals_capacity;
  if (!grow(state->local_syms, capacity, needed)) return false;
  capacity = state->locals_capacity;
  if (!grow(state->local_indexes, capacity, needed)) return false;
  capacity = state->locals_capacity;
  if (!grow(state->local_sections, capacity, needed)) return false;
  state->locals_capacity = capacity;
  return true;
}

// Decides whether a local is written for its own sake. A symbol refused here can still reach the
// output later, when a relocation being kept or a group signature needs it and calls write_local.
bool wants_local(final_link_state *state, kest *input, uint32_t index, const char *name) {
  const link_context *ctx = state->ctx;
  const elf_sym *sym = &state->local_syms[index];
  kest_section *section = state->local_sections[index];
  if (index == 0) return false;
  // Input section symbols are not copied: elf_final_link has already written one section symbol
  // per numbered output section, and references are redirected to those.
  if (ELF32_ST_TYPE(sym->st_info) == STT_SECTION) return false;
  if (ctx->strip_mode == STRIP_ALL) return false;
  if (ctx->discard_mode == DISCARD_ALL) return false;
  if (!section) return false;
  // A positive index is a real section. Its symbol goes when the section has no numbered place in
  // the output; absolute and common symbols have negative indexes and skip this test.
  if (sym->st_shndx > 0) {
    kest_section *os = section->output_section;
    if (!os || kest_is_abs_section(os) || section_number(os) == 0) return false;
  }
  if (ctx->strip_mode == STRIP_SOME && !keep_listed(ctx, name)) return false;
  // DISCARD_TEMPORARY drops compiler labels wherever they are. DISCARD_SEC_MERGE drops them just
  // in mergeable sections, and there in a final link alone. What counts as a label is up to the
  // back end, and without its test none is dropped.
  bool labels = ctx->discard_mode == DISCARD_TEMPORARY ||
                (ctx->discard_mode == DISCARD_SEC_MERGE && (section->flags & SF_MERGE) &&
                 !ctx->emit_relocatable);
  if (labels && state->backend->is_local_label && state->backend->is_local_label(input, name))
    return false;
  return true;
}

// The input header of a section (the one the reader keeps group lists on).
const elf_shdr *input_header_of(kest *input, const kest_section *section) {
  // The recorded index is tried first, but is believed only if that header points back to this
  // very section. Otherwise the headers are searched in order, from 1 because header 0 is the null
  // one.
  elf_file_data *tdata = elf_tdata(input);
  const elf_section_data *esd = elf_section_data_of(section);
  if (esd && esd->this_index && esd->this_index < tdata->section_header_count &&
      tdata->section_headers[esd->this_index]->section == section)
    return tdata->section_headers[esd->this_index];
  for (uint32_t i = 1; i < tdata->section_header_count; i++)
    if (tdata->section_headers[i]->section == section) return tdata->section_headers[i];
  return nullptr;
}

// Remembers a group section of a relocatable link and finds its signature
// symbol's output index (a global one is known only after the globals).
bool note_group(final_link_state *state, kest *input, kest_section *group) {
  kest_section *os = group->output_section;
  // A group whose section was dropped from the output needs neither a member list nor a signature.
  if (!os || kest_is_abs_section(os)) return true;
  const elf_shdr *hdr = input_header_of(input, group);
  if (!hdr) return true;
  pending_group pending{group, nullptr, 0};
  // In a group section's header sh_info is the symbol table index of the signature symbol.
  uint32_t signature = hdr->sh_info;
  uint32_t locals = local_count_of(elf_tdata(input));
  if (signature >= locals) {
    elf_link_entry *h = elf_global_entry(input, signature);
    if (h) {
      h = elf_real_entry(h);
      // An output_index of -2 means that the symbol is needed: elf_link_output_extsym then writes
      // it whatever the strip mode says. write_groups reads the real index from the entry after
      // the globals are out.
      if (h->output_index < 0) h->output_index = -2;
      pending.signature_entry = h;
    }
  } else if (signature != 0) {
    const elf_sym *sym = &state->local_syms[signature];
    kest_section *section = state->local_sections[signature];
    // The input's section symbol is not in the output, so the signature becomes the section symbol
    // of the output section that took its place, or 0 when that has none.
    if (ELF32_ST_TYPE(sym->st_info) == STT_SECTION) {
      kest_section *target = section ? section->output_section : nullptr;
      pending.signature_index = target && target->target_index > 0 ? target->target_index : 0;
    } else {
      // The strip and discard rules may have kept this local out, but the group cannot do without
      // its signature, so it is written now.
      if (state->local_indexes[signature] < 0) {
        if (!write_local(state, input, signature)) return false;
        if (state->local_indexes[signature] < 0) KEST_INTERNAL_ERROR();
      }
      pending.signature_index = state->local_indexes[signature];
    }
  }
  uint32_t capacity = state->group_capacity;
  if (!grow(state->groups, capacity, state->group_count + 1)) return false;
  state->group_capacity = capacity;
  state->groups[state->group_count++] = pending;
  return true;
}

// Member lists and signatures of the output's group sections.
bool write_groups(final_link_state *state) {
  kest *output = state->output;
  const kest_target *t = output->target;
  for (uint32_t g = 0; g < state->group_count; g++) {
    // This runs after the second pass over the globals, so a global signature already has its
    // final index.
    pending_group *pending = &state->groups[g];
    kest_section *group = pending->input_group;
    kest_section *os = group->output_section;
    elf_section_data *out = elf_section_data_of(os);
    const elf_shdr *hdr = input_header_of(group->owner, group);
    if (!out || !hdr) continue;
    // The reader's member list gives the members in group order.
    const elf_group_members *members = hdr->group_members;
    if (!members) continue;
    // One word for the group flags and one for each member. Members that were dropped leave no
    // gap: with three members of which one is gone, n ends at 3 and the list takes 12 bytes.
    uint8_t *buffer = (uint8_t *)kest_heap_zalloc(((uint64_t)members->count + 1) * 4);
    if (!buffer) return false;
    t->header_put32(members->flags, buffer);
    uint32_t n = 1;
    for (uint32_t k = 0; k < members->count; k++) {
      kest_section *s = members->members[k] ? members->members[k]->section : nullptr;
      kest_section *member = s ? s->output_section : nullptr;
      // The list must name output section numbers; a member without one is left out of it.
      uint32_t index = member && !kest_is_abs_section(member) ? section_number(member) : 0;
      if (index) t->header_put32(index, buffer + (uint64_t)n++ * 4);
    }
    // The layout has already reserved os->size bytes in the file, so the list may be shorter than
    // that but must not run past it.
    uint32_t size = n * 4 < os->size ? n * 4 : os->size;
    bool ok = kest_set_section_contents(output, os, buffer, 0, size);
    std::free(buffer);
    if (!ok) return false;
    out->this_hdr.sh_size = size;
    int32_t signature = pending->signature_entry ? pending->signature_entry->output_index
                                                 : pending->signature_index;
    // An index that is still negative was not assigned; it is stored as 0 rather than as a huge
    // unsigned number.
    out->this_hdr.sh_info = signature > 0 ? (uint32_t)signature : 0;
  }
  return true;
}

// Output sections whose inputs belong to a group carry SHF_GROUP in a
// relocatable output.
void mark_group_members(kest *output) {
  for (kest_section *os = output->sections; os; os = os->next) {
    for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
      kest_section *s = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
      // Group membership is read from ELF section data, so link orders without a section and
      // inputs of other formats are passed over.
      const elf_section_data *in = s && is_elf_object(s->owner) ? elf_section_data_of(s) : nullptr;
      elf_section_data *out = elf_section_data_of(os);
      kest_section *group = in ? in->group_section : nullptr;
      // The member must refer to the group in the output, hence the step through output_section.
      // When inputs of one output section belong to different groups, the last one in link order
      // stays.
      if (out && group && group->output_section && !kest_is_abs_section(group->output_section))
        out->group_section = group->output_section;
    }
  }
}

// ---------------------------------------------------------------------------
// Complex relocation symbols.

struct complex_parser {
  const char *start; // the whole name, for messages
  // The text still to be read is [p, end). Each parsing function advances p past what it consumed,
  // so the caller goes on where it stopped.
  const char *p;
  const char *end;
  kest *input;
  final_link_state *state;
  // The value of `.`: the output address of the place being relocated.
  uint32_t dot;
  const elf_sym *locals;
  uint32_t local_count;
  bool is_signed;
  bool failed;
};

// Sets no error code itself; the caller records one before it comes here.
bool complex_fail(complex_parser &cp) {
  cp.failed = true;
  return false;
}

// A section's address (or end, for "NAME.end") by output section name.
bool complex_section(complex_parser &cp, const char *name, size_t length, uint32_t *value) {
  // The name is a slice without a terminator, so lengths are compared first. With .text at 0x1000
  // and 0x200 bytes long, ".text" gives 0x1000 and ".text.end" gives 0x1200. The first section in
  // output order that fits either form decides.
  kest *output = cp.state ? cp.state->output : nullptr;
  if (!output) return false;
  for (kest_section *s = output->sections; s; s = s->next) {
    size_t n = std::strlen(s->name);
    if (n == length && std::memcmp(s->name, name, n) == 0) {
      *value = s->address;
      return true;
    }
    if (length == n + 4 && std::memcmp(s->name, name, n) == 0 &&
        std::memcmp(name + n, ".end", 4) == 0) {
      *value = s->address + s->size;
      return true;
    }
  }
  return false;
}

bool complex_symbol(complex_parser &cp, const char *name, size_t length, uint32_t *value) {
  if (cp.input && cp.locals) {
    elf_file_data *tdata = elf_tdata(cp.input);
    for (uint32_t i = 1; i < cp.local_count; i++) {
      kest_section *section = elf_symbol_section(cp.input, &cp.locals[i]);
      const char *local = elf_symbol_name(cp.input, &tdata->symtab_hdr, &cp.locals[i], section);
      if (std::strlen(local) != length || std::memcmp(local, name, length) != 0) continue;
      *value = cp.locals[i].st_value;
      if (section && section->output_section && !kest_is_abs_section(section))
        *value += section->output_offset + section->output_section->address;
      return true;
    }
  }
  if (!cp.state) return false;
  char buffer[COMPLEX_NAME_MAX + 1];
  std::memcpy(buffer, name, length);
  buffer[length] = 0;
  link_hash_entry *h = link_hash_lookup(cp.state->ctx->symbol_table, buffer, false, false, true);
  if (!h || (h->type != LH_DEFINED && h->type != LH_DEFWEAK)) return false;
  *value = h->def_value;
  if (h->def_section && h->def_section->output_section && !kest_is_abs_section(h->def_section))
    *value += h->def_section->output_offset + h->def_section->output_section->address;
  return true;
}

bool complex_expr(complex_parser &cp, uint32_t *value);

// Steps over one character between two operands without looking at which one it is; the end of the
// text here is an error.
bool complex_separator(complex_parser &cp) {
  if (cp.p >= cp.end) {
    kest_set_error(KERR_BAD_VALUE);
    return complex_fail(cp);
  }
  cp.p++;
  return true;
}

bool complex_reference(complex_parser &cp, bool section_first, uint32_t *value) {
  // A decimal length, one separator, then exactly that many characters.
  const char *digits = cp.p;
  uint64_t length = 0;
  while (cp.p < cp.end && *cp.p >= '0' && *cp.p <= '9') {
    length = length * 10 + (uint32_t)(*cp.p - '0');
    // Stopping as soon as the limit is passed keeps a long run of digits from overflowing the
    // number; the test below then rejects it.
    if (length > COMPLEX_NAME_MAX) break;
    cp.p++;
  }
  if (cp.p == digits || length > COMPLEX_NAME_MAX || cp.p >= cp.end) {
    handler()("malformed length in complex symbol: %s", cp.start);
    kest_set_error(KERR_BAD_VALUE);
    return complex_fail(cp);
  }
  cp.p++; // the separator
  // The length comes from the name itself, so it is checked against the characters left before p
  // moves or the name is compared.
  if (length > (uint64_t)(cp.end - cp.p)) {
    handler()("malformed length in complex symbol: %s", cp.start);
    kest_set_error(KERR_BAD_VALUE);
    return complex_fail(cp);
  }
  const char *name = cp.p;
  cp.p += length;
  // `S` asks the output sections first and `s` the symbols first. The other kind serves as a
  // fallback, so the letter matters just when both have the name.
  bool found =
      section_first
          ? complex_section(cp, name, length, value) || complex_symbol(cp, name, length, value)
          : complex_symbol(cp, name, length, value) || complex_section(cp, name, length, value);
  if (!found) {
    char buffer[COMPLEX_NAME_MAX + 1];
    std::memcpy(buffer, name, length);
    buffer[length] = 0;
    handler()("undefined %s reference in complex symbol: %s", section_first ? "section" : "symbol",
              buffer);
    kest_set_error(KERR_BAD_VALUE);
    return complex_fail(cp);
  }
  return true;
}

// Compares within the remaining text, so an operator cut off at the end does not match.
bool starts(const complex_parser &cp, const char *text) {
  size_t n = std::strlen(text);
  return (size_t)(cp.end - cp.p) >= n && std::memcmp(cp.p, text, n) == 0;
}

// Evaluates one expression in prefix form and leaves p behind it. In "+:s3:foo:#10" the operator
// and its optional colon are skipped, "s3:foo" yields the address of foo, one separator is passed,
// and "#10" yields 16; the result is foo plus 16. The operands are read by recursion. The value is
// stored on success; on failure the error is set and false returned.
bool complex_expr(complex_parser &cp, uint32_t *value) {
  if (cp.p >= cp.end) {
    kest_set_error(KERR_BAD_VALUE);
    return complex_fail(cp);
  }
  char c = *cp.p;
  // A hexadecimal constant that ends at the first other character: "#1f" goes through 1 to 31.
  // Beyond eight digits the upper ones are shifted out. At least one digit is required.
  if (c == '#') {
    cp.p++;
    const char *digits = cp.p;
    uint32_t v = 0;
    while (cp.p < cp.end) {
      char d = *cp.p;
      uint32_t digit;
      if (d >= '0' && d <= '9')
        digit = (uint32_t)(d - '0');
      else if (d >= 'a' && d <= 'f')
        digit = (uint32_t)(d - 'a' + 10);
      else if (d >= 'A' && d <= 'F')
        digit = (uint32_t)(d - 'A' + 10);
      else
        break;
      v = v << 4 | digit;
      cp.p++;
    }
    if (cp.p == digits) {
      kest_set_error(KERR_BAD_VALUE);
      return complex_fail(cp);
    }
    *value = v;
    return true;
  }
  if (c == '.') {
    cp.p++;
    *value = cp.dot;
    return true;
  }
  if (c == 'S' || c == 's') {
    cp.p++;
    return complex_reference(cp, c == 'S', value);
  }

  // Operators, longest spelling first.
  static const char *const binary_ops[] = {"<<", ">>", "==", "!=", "<=", ">=", "&&", "||", "+",
                                           "-",  "*",  "/",  "%",  "&",  "|",  "^",  "<",  ">"};
  // Negation is spelled "0-" so that it differs from the binary minus. A lone `!` must be told
  // from "!=", which takes two operands. With "0-:#5" the two characters and the colon are skipped
  // and the result is 0xfffffffb.
  if (starts(cp, "0-") || c == '~' || (c == '!' && !starts(cp, "!="))) {
    bool negate = c == '0';
    cp.p += negate ? 2 : 1;
    if (cp.p < cp.end && *cp.p == ':') cp.p++;
    uint32_t a;
    if (!complex_expr(cp, &a)) return false;
    *value = negate ? 0u - a : c == '~' ? ~a : (uint32_t)(a == 0);
    return true;
  }
  // The first match wins, so with "<" placed before "<<" a shift would be read as a comparison
  // whose operand starts with a stray "<".
  for (const char *op : binary_ops) {
    if (!starts(cp, op)) continue;
    cp.p += std::strlen(op);
    if (cp.p < cp.end && *cp.p == ':') cp.p++;
    uint32_t a, b;
    // Both operands are parsed even for && and ||, since the parser has to get past them. An
    // undefined name on the right therefore fails the expression whatever the left side is.
    if (!complex_expr(cp, &a) || !complex_separator(cp) || !complex_expr(cp, &b)) return false;
    int32_t sa = (int32_t)a, sb = (int32_t)b;
    bool s = cp.is_signed;
    char o0 = op[0], o1 = op[1];
    // Tested ahead of the switch for the signed and the unsigned case alike, as dividing by zero
    // would stop the linker itself.
    if ((o0 == '/' || o0 == '%') && b == 0) {
      handler()("division by zero in complex symbol: %s", cp.start);
      kest_set_error(KERR_BAD_VALUE);
      return complex_fail(cp);
    }
    switch (o0) {
    case '+':
      *value = a + b;
      break;
    case '-':
      *value = a - b;
      break;
    case '*':
      *value = a * b;
      break;
    // INT32_MIN divided by -1 does not fit in 32 bits and is undefined in C++, so the dividend is
    // returned, which is the wrapped result.
    case '/':
      *value = s ? (sa == INT32_MIN && sb == -1 ? (uint32_t)sa : (uint32_t)(sa / sb)) : a / b;
      break;
    // The remainder by -1 is zero for any dividend. It is answered directly because INT32_MIN % -1
    // is undefined just like the division.
    case '%':
      *value = s ? (sb == -1 ? 0u : (uint32_t)(sa % sb)) : a % b;
      break;
    case '^':
      *value = a ^ b;
      break;
    case '&':
      *value = o1 == '&' ? (uint32_t)(a && b) : a & b;
      break;
    case '|':
      *value = o1 == '|' ? (uint32_t)(a || b) : a | b;
      break;
    case '=':
      *value = a == b;
      break;
    case '!':
      *value = a != b;
      break;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a count gives 0. The
    // comparisons below depend on signedness; the left shift does not.
    case '<':
      if (o1 == '<')
        *value = b >= 32 ? 0 : a << b;
      else if (o1 == '=')
        *value = s ? sa <= sb : a <= b;
      else
        *value = s ? sa < sb : a < b;
      break;
    case '>':
      // A signed right shift copies the sign bit, so its count is capped at 31: -8 shifted by 40
      // gives -1. The unsigned shift gives 0 for such a count.
      if (o1 == '>')
        *value = s ? (uint32_t)(sa >> (b >= 32 ? 31 : b)) : (b >= 32 ? 0 : a >> b);
      else if (o1 == '=')
        *value = s ? sa >= sb : a >= b;
      else
        *value = s ? sa > sb : a > b;
      break;
    default:
      break;
    }
    return true;
  }
  handler()("unknown operator '%c' in complex symbol", c);
  kest_set_error(KERR_INVALID_OPERATION);
  return complex_fail(cp);
}

// ---------------------------------------------------------------------------
// Output relocations.

void put_reloc(const kest_target *t, uint8_t *p, const elf_internal_rela *rel, bool rela) {
  // A record is the offset, the info word and, in RELA form, the addend: 8 or 12 bytes in the
  // target's byte order. For REL the addend is not stored here.
  t->header_put32(rel->r_offset, p);
  t->header_put32(rel->r_info, p + 4);
  if (rela) t->header_put32(rel->r_addend, p + 8);
}

// Emitted relocations against a section that left the output (an empty
// one) are rewritten against the section symbol of the first allocated
// section that stayed: a read-only one for code and constants, a writable
// one for data.
void choose_index_stand_ins(final_link_state *state) {
  elf_link_table *table = table_of(state);
  if (!table) return;
  table->text_index_section = table->data_index_section = nullptr;
  for (kest_section *os = state->output->sections; os; os = os->next) {
    if (!(os->flags & SF_ALLOC) || os->target_index <= 0) continue;
    kest_section *&slot =
        (os->flags & SF_READONLY) ? table->text_index_section : table->data_index_section;
    if (!slot) slot = os;
  }
  if (!table->text_index_section) table->text_index_section = table->data_index_section;
}

// The output index of a local section symbol's section.
bool section_symbol_index(final_link_state *state, kest_section *section, uint32_t *index,
                          elf_internal_rela *rel) {
  if (!section || !section->owner) return fail(KERR_BAD_VALUE);
  // Index 0 names no symbol, so the addend alone carries the value.
  if (kest_is_abs_section(section)) {
    *index = 0;
    return true;
  }
  kest_section *os = section->output_section;
  // A reference to the symbol of a discarded duplicate is moved to the copy that was kept, when
  // there is one.
  kest_section *kept = is_discarded(section) ? elf_find_kept_section(section, state->ctx) : nullptr;
  if (kept && kept->output_section) {
    os = kept->output_section;
    rel->r_addend -= section->address;
  }
  if (!os || kest_is_abs_section(os)) {
    *index = 0;
    return true;
  }
  // This output section got no section symbol of its own, so another section's symbol is used and
  // the distance goes into the addend.
  if (os->target_index <= 0) {
    elf_link_table *table = table_of(state);
    kest_section *stand_in = table ? table->text_index_section : nullptr;
    // A writable section prefers the data section's symbol, if the link chose one; otherwise the
    // text section's serves.
    if (table && table->data_index_section && !(os->flags & SF_READONLY))
      stand_in = table->data_index_section;
    if (!stand_in || stand_in->target_index <= 0) return fail(KERR_BAD_VALUE);
    // Keeps symbol plus addend at the same address. For a section at 0x3000 expressed through one
    // at 0x2000, addend 4 becomes 0x1004.
    rel->r_addend += os->address - stand_in->address;
    os = stand_in;
  }
  *index = (uint32_t)os->target_index;
  return true;
}

// Rewrites the records of one input section for the output and hands them
// to the back end's emit operation, one input relocation header at a time.
bool emit_input_relocs(final_link_state *state, kest *input, kest_section *section,
                       elf_internal_rela *relocs, uint32_t count) {
  link_context *ctx = state->ctx;
  bool relocatable = ctx->emit_relocatable;
  kest_section *os = section->output_section;
  uint32_t locals = local_count_of(elf_tdata(input));
  // One slot per record, parallel to `relocs`. A null slot says that the index in the record is
  // final, any other names the global whose index must be filled in later.
  if (!grow(state->reloc_entries, state->reloc_entries_capacity, count ? count : 1)) return false;
  elf_link_entry **entries = state->reloc_entries;

  // Offsets move with the section.  Merged sections carry no relocations;
  // in edited stabs and exception frames entries move or go.
  uint32_t base = section->output_offset + (relocatable ? 0 : os->address);
  for (uint32_t i = 0; i < count; i++) {
    elf_internal_rela *rel = &relocs[i];
    entries[i] = nullptr;
    // --- edited sections (stabs, exception frames) ---
    int64_t mapped = rel->r_offset;
    // Held in 64 bits so that a negative answer, meaning a deleted entry, cannot be confused with
    // a large 32-bit offset.
    if (section->info_kind == SEC_INFO_STABS)
      mapped = stabs_section_offset(section, rel->r_offset);
    else if (section->info_kind == SEC_INFO_EH_FRAME)
      mapped = eh_frame_section_offset(section, rel->r_offset);
    if (mapped < 0) {
      // The entry is gone: a null record stays at the previous one's place.
      rel->r_offset = i ? relocs[i - 1].r_offset : base;
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }
    // Offset 0x10 in a section at output offset 0x100 becomes 0x110 in a relocatable output, and
    // 0x2110 in a final one whose output section starts at 0x2000.
    rel->r_offset = (uint32_t)mapped + base;
    // --- end edited sections ---
    uint32_t symndx = ELF32_R_SYM(rel->r_info);
    uint32_t type = ELF32_R_TYPE(rel->r_info);
    uint32_t index = 0;
    // Globals have no output index while inputs are being linked. The record goes out with index
    // 0, and elf_link_adjust_relocs patches it through the slot set here.
    if (symndx >= locals) {
      elf_link_entry *h = elf_global_entry(input, symndx);
      if (!h) return fail(KERR_BAD_VALUE);
      h = elf_real_entry(h);
      KEST_ASSERT(h->output_index < 0);
      // Marks the symbol as needed, so that stripping cannot drop it and leave this record without
      // a target.
      h->output_index = -2;
      entries[i] = h;
    } else if (symndx != 0) {
      const elf_sym *sym = &state->local_syms[symndx];
      if (ELF32_ST_TYPE(sym->st_info) == STT_SECTION) {
        if (!section_symbol_index(state, state->local_sections[symndx], &index, rel)) return false;
      } else {
        // The usual rules kept this local out, but a kept relocation refers to it, so it is
        // written on demand. With everything stripped there is no symbol table to put it in, and
        // the link fails.
        if (state->local_indexes[symndx] < 0) {
          if (ctx->strip_mode == STRIP_ALL) return fail(KERR_INVALID_OPERATION);
          if (!write_local(state, input, symndx)) return false;
          if (state->local_indexes[symndx] < 0) KEST_INTERNAL_ERROR();
        }
        index = (uint32_t)state->local_indexes[symndx];
      }
    }
    rel->r_info = ELF32_R_INFO(index, type);
  }

  elf_section_data *esd = elf_section_data_of(section);
  uint32_t done = 0;
  // The array holds the records of the REL header first and those of the RELA header after them.
  // `done` marks where the second part begins, and the two counts are limited to what the array
  // really has.
  for (elf_reloc_side *side : {&esd->rel, &esd->rela}) {
    if (!side->hdr || done >= count) continue;
    uint32_t n = side->count < count - done ? side->count : count - done;
    if (n == 0) continue;
    if (!state->backend->emit_relocs(state->output, section, side->hdr, relocs + done, n,
                                     entries + done))
      return false;
    done += n;
  }
  return true;
}

// Writes the contents of a section of a non-ELF input (raw binary, hex
// formats): they carry no relocations.
bool copy_foreign_section(final_link_state *state, kest_section *os, link_order *order) {
  kest_section *section = order->u.indirect.section;
  // A section without contents takes no bytes from its input, so there is nothing to read or
  // write.
  if (!section || !(section->flags & SF_CONTENTS) || section->size == 0) return true;
  if (!grow(state->contents, state->contents_size, section->size)) return false;
  if (!kest_get_section_contents(section->owner, section, state->contents, 0, section->size))
    return false;
  return kest_set_section_contents(state->output, os, state->contents, section->output_offset,
                                   section->size);
}

// Step: count the relocations each output section will carry and find the
// largest input tables.
struct input_maxima {
  uint32_t contents;
  uint32_t locals;
  uint32_t relocs;
};

void count_relocations(final_link_state *state, input_maxima *max) {
  kest *output = state->output;
  for (kest_section *os = output->sections; os; os = os->next) {
    elf_section_data *out = elf_section_data_of(os);
    // Both the section's count and the per-kind counts start from zero, since the loop below adds
    // to them.
    os->reloc_count = 0;
    if (out) out->rel.count = out->rela.count = 0;
    for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
      uint32_t n = 0;
      if (lo->kind == LINK_ORDER_SECTION_RELOC || lo->kind == LINK_ORDER_SYMBOL_RELOC) {
        n = 1;
        if (out) (os->rela_relocs ? out->rela.count : out->rel.count) += 1;
      } else if (lo->kind == LINK_ORDER_INDIRECT && lo->u.indirect.section) {
        kest_section *s = lo->u.indirect.section;
        // Marks a section as having a link order. elf_link_input_kest passes over input sections
        // without the mark.
        s->linker_mark = 1;
        // Input relocations count just when the output keeps them; a plain final link applies them
        // and writes none of them.
        if (state->emit_relocs) n = s->reloc_count;
        kest *input = s->owner;
        if (is_elf_object(input) && !is_shared_input(input)) {
          // An edited section can be smaller in the output than in its file, and reading it takes
          // the larger of the two sizes.
          uint32_t size = s->raw_size > s->size ? s->raw_size : s->size;
          // An implausible size is left out of the maximum, so that it causes no huge allocation
          // here. elf_link_input_kest reports the section as truncated when it comes to read it.
          if (size > max->contents && (s->contents || fits_in_file(input, s, size)))
            max->contents = size;
          uint32_t locals = local_count_of(elf_tdata(input));
          if (locals > max->locals) max->locals = locals;
          if (s->reloc_count > max->relocs) max->relocs = s->reloc_count;
          elf_section_data *in = elf_section_data_of(s);
          // An input can have both kinds of relocation, so they are counted by their own headers.
          // For a foreign input the kind follows the output section.
          if (n && out && in) {
            out->rel.count += in->rel.hdr ? in->rel.count : 0;
            out->rela.count += in->rela.hdr ? in->rela.count : 0;
          }
        } else if (n && out) {
          (os->rela_relocs ? out->rela.count : out->rel.count) += n;
        }
      }
      os->reloc_count += n;
    }
    // SF_RELOC later selects the sections that get record buffers and have them written, so it
    // must agree with the count, including when an earlier flag has to go.
    if (os->reloc_count)
      os->flags |= SF_RELOC;
    else
      os->flags &= ~SF_RELOC;
    // A section that is not loaded has no address in memory, unless the user gave it one.
    if (!(os->flags & SF_ALLOC) && !os->user_set_address) os->address = 0;
  }
}

// The thread-local block's size.
void compute_tls_size(final_link_state *state) {
  elf_link_table *table = table_of(state);
  if (!table || !table->tls_section) return;
  kest_section *first = table->tls_section;
  uint32_t end = first->address;
  // Follows the unbroken run of thread-local sections from the first one and ends at the first
  // section that is not thread-local. `end` keeps the end of the last one seen.
  for (kest_section *s = first; s && (s->flags & SF_TLS); s = s->next) {
    uint32_t size = s->size;
    const link_order *last = s->map_tail.link_order_tail;
    // A section without contents may still show size 0; its extent is then taken from the end of
    // its last link order.
    if (size == 0 && !(s->flags & SF_CONTENTS) && last) size = last->offset + last->size;
    end = s->address + size;
  }
  uint32_t align = first->align_power < 32 ? (uint32_t)1 << first->align_power : 1;
  // Rounds the end up to the first section's alignment: with 16-byte alignment 0x1025 becomes
  // 0x1030. The sum is done in 64 bits so that it cannot wrap before it is masked.
  end = (uint32_t)(((uint64_t)end + align - 1) & ~(uint64_t)(align - 1));
  table->tls_size = end - first->address;
}

// The entry of a reference to __ehdr_start that nothing defined, or none.
elf_link_entry *undefined_file_header_symbol(link_context *ctx) {
  // A relocatable output has no loaded header to point at. A symbol the program defines itself is
  // not returned, so its definition stands.
  if (!ctx->symbol_table || ctx->emit_relocatable) return nullptr;
  link_hash_entry *lh = link_hash_lookup(ctx->symbol_table, "__ehdr_start", false, false, true);
  if (!lh || (lh->type != LH_UNDEFINED && lh->type != LH_UNDEFWEAK)) return nullptr;
  return elf_entry(lh);
}

// A reference to __ehdr_start that nothing defined is given the address
// of the ELF header, when a load segment maps it (the static C library
// finds its own program headers through it).  It is made relative to the
// first section of that segment so that it moves with it.
void define_file_header_symbol(final_link_state *state) {
  elf_link_entry *h = undefined_file_header_symbol(state->ctx);
  if (!h) return;
  elf_output_data *od = elf_output_of(state->output);
  // The address comes from the program headers, so this has to run after plan_file_layout.
  if (!od || !od->program_headers) return;
  uint32_t index = 0;
  // The segment plans and the program headers are in the same order, so `index` is stepped along
  // with the list, including for segments that are skipped.
  for (segment_plan *m = od->segments; m; m = m->next, index++) {
    if (m->p_type != PT_LOAD || !m->has_file_header || m->count == 0) continue;
    if (index >= od->segment_count) return;
    kest_section *first = m->sections[0];
    h->root.type = LH_DEFINED;
    h->root.def_section = first;
    // The header usually lies below the first section, so the difference wraps. For a segment at
    // 0x08048000 whose first section is at 0x08048134 it is 0xfffffecc, and adding the section's
    // address later wraps back to 0x08048000.
    h->root.def_value = od->program_headers[index].p_vaddr - first->address;
    h->def_by_regular = 1;
    // The low two bits of st_other hold the visibility; the others are kept. Being local as well,
    // the symbol is written in the first pass over the globals.
    h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
    h->made_local = 1;
    return;
  }
}

// The type of relocation records an output section holds: its own, or the
// one its name says (a damaged input mapped there first by name may have
// given the output section a type of its own).
uint32_t relocation_type_of(const kest_section *os) {
  const elf_section_data *esd = elf_section_data_of(os);
  uint32_t type = esd ? esd->this_hdr.sh_type : SHT_NULL;
  if (type == SHT_REL || type == SHT_RELA) return type;
  if (std::strncmp(os->name, ".rel.", 5) == 0) return SHT_REL;
  if (std::strncmp(os->name, ".rela.", 6) == 0) return SHT_RELA;
  return SHT_NULL;
}

// The relocation types the loader carries out.
bool is_loader_relocation(uint32_t type) {
  switch (type) {
  case R_386_NONE:
  case R_386_32:
  case R_386_PC32:
  case R_386_COPY:
  case R_386_GLOB_DAT:
  case R_386_JMP_SLOT:
  case R_386_RELATIVE:
  case R_386_TLS_TPOFF:
  case R_386_TLS_DTPMOD32:
  case R_386_TLS_DTPOFF32:
  case R_386_TLS_TPOFF32:
  case R_386_TLS_DESC:
  case R_386_IRELATIVE:
    return true;
  default:
    return false;
  }
}

// Whether the input section `in`, mapped into a relocation section of the
// output, holds whole records, not relocated themselves, each of a type the
// loader knows and against a symbol of .dynsym (or none; a relocatable
// output has no .dynsym, and the input's own symbol numbers mean nothing
// in its symbol table).
bool sound_relocation_data(final_link_state *state, kest_section *in, uint32_t entsize,
                           uint32_t symbol_count) {
  if (in->size % entsize != 0 || in->reloc_count != 0) return false;
  std::vector<uint8_t> bytes(in->size);
  if (!kest_get_section_contents(in->owner, in, bytes.data(), 0, in->size)) return false;
  const kest_target *t = state->output->target;
  for (uint32_t at = 0; at < in->size; at += entsize) {
    uint32_t info = (uint32_t)t->header_get32(bytes.data() + at + 4);
    uint32_t symbol = ELF32_R_SYM(info);
    if ((symbol != 0 && symbol >= symbol_count) || !is_loader_relocation(ELF32_R_TYPE(info)))
      return false;
  }
  return true;
}

// Records that an input brings into a relocation section of the output
// (the built-in scripts map sections there by their .rel.* names, which a
// damaged input keeps when its type or target changed) are copied as they
// are, to reach the loader or the next link.
bool check_input_relocation_data(final_link_state *state) {
  elf_link_table *table = table_of(state);
  uint32_t symbol_count = table ? table->dynsym_count : 0;
  for (kest_section *os = state->output->sections; os; os = os->next) {
    uint32_t type = relocation_type_of(os);
    if (type == SHT_NULL) continue;
    uint32_t entsize = type == SHT_REL ? ELF32_SIZEOF_REL : ELF32_SIZEOF_RELA;
    for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
      kest_section *in = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
      if (!in || in->size == 0 || (in->flags & SF_LINKER_CREATED) ||
          (in->owner->file_flags & FILE_LINKER_CREATED))
        continue;
      if (sound_relocation_data(state, in, entsize, symbol_count)) continue;
      handler()("%B: section `%A' goes into the relocation section `%s' of the output but does "
                "not hold relocations of the loader against its dynamic symbols",
                in->owner, in, os->name);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
  return true;
}

// Nothing is sought or written for an empty block. A short write counts as a failure.
bool write_at(kest *output, int64_t position, const void *data, uint64_t size) {
  if (size == 0) return true;
  return kest_seek(output, position, SEEK_SET) == 0 &&
         kest_write(data, (int64_t)size, output) == (int64_t)size;
}

// Sections that dynamic linking or the GOT made in the dynamic object are
// written here, after every input.
bool write_linker_created(final_link_state *state, kest *dynobj) {
  for (kest_section *s = dynobj->sections; s; s = s->next) {
    if (!(s->flags & SF_CONTENTS) || s->size == 0 || !(s->flags & SF_LINKER_CREATED)) continue;
    if (is_discarded(s) || !s->output_section || !s->contents) continue;
    // This table is written by a step of its own near the end of elf_final_link.
    if (s == elf_output_of(state->output)->eh_frame_hdr) continue;
    // The dynamic strings are emitted straight from their string table. If the output section is
    // not a string table, the section's bytes are written like those of the others.
    if (std::strcmp(s->name, ".dynstr") == 0) {
      elf_link_table *table = table_of(state);
      const elf_section_data *esd = elf_section_data_of(s->output_section);
      if (table && table->dynstr && esd && esd->this_hdr.sh_type == SHT_STRTAB) {
        if (kest_seek(state->output, s->output_section->file_pos, SEEK_SET) != 0 ||
            !strtab_emit(state->output, table->dynstr))
          return false;
        continue;
      }
    }
    if (!kest_set_section_contents(state->output, s->output_section, s->contents, s->output_offset,
                                   s->size))
      return false;
  }
  return true;
}

void free_state(final_link_state *state) {
  elf_ahead_free(state->ahead);
  state->ahead = nullptr;
  std::free(state->contents);
  std::free(state->local_syms);
  std::free(state->local_indexes);
  std::free(state->local_sections);
  std::free(state->symbols);
  std::free(state->shndx);
  std::free(state->reloc_entries);
  std::free(state->relocs);
  std::free(state->groups);
  if (state->symbol_strtab) strtab_free(state->symbol_strtab);
  kest *output = state->output;
  for (kest_section *os = output->sections; os; os = os->next) {
    elf_section_data *esd = elf_section_data_of(os);
    if (!esd) continue;
    for (elf_reloc_side *side : {&esd->rel, &esd->rela}) {
      if (!side->hdr) continue;
      std::free(reloc_records(side->hdr));
      side->hdr->contents = nullptr;
      std::free(side->hashes);
      side->hashes = nullptr;
    }
  }
  *state = final_link_state{};
}

// ---------------------------------------------------------------------------
// Dynamic tables.

void put_dynamic_symbol(const kest_target *t, uint8_t *p, const elf_sym *sym, uint32_t shndx) {
  // The 16-byte layout of a 32-bit ELF symbol: name, value and size as words, then two single
  // bytes, then the section index as a halfword at offset 14.
  t->header_put32(sym->st_name, p);
  t->header_put32(sym->st_value, p + 4);
  t->header_put32(sym->st_size, p + 8);
  p[12] = sym->st_info;
  p[13] = sym->st_other;
  t->header_put16(shndx, p + 14);
}

// Turns the signed form used in memory into the one in the file: -15, the absolute index, becomes
// 0xfff1. Ordinary section numbers pass through.
uint32_t stored_shndx(int32_t shndx) {
  return shndx < 0 ? (uint32_t)(shndx + 0x10000) : (uint32_t)shndx;
}

// Reads a hash table word, whose size depends on the section's entry size. A size not listed is
// read as four bytes; put_word must make the same choice.
uint64_t get_word(const kest_target *t, const uint8_t *p, uint32_t size) {
  switch (size) {
  case 1:
    return *p;
  case 2:
    return t->header_get16(p);
  case 8:
    return t->header_get64(p);
  default:
    return t->header_get32(p);
  }
}

void put_word(const kest_target *t, uint64_t value, uint8_t *p, uint32_t size) {
  switch (size) {
  case 1:
    *p = (uint8_t)value;
    break;
  case 2:
    t->header_put16(value, p);
    break;
  case 8:
    t->header_put64(value, p);
    break;
  default:
    t->header_put32(value, p);
    break;
  }
}

// Writes a global's .dynsym entry, its .hash chain link and its version.
bool write_dynamic_symbol(final_link_state *state, elf_link_entry *h, const elf_sym *sym) {
  kest *output = state->output;
  const kest_target *t = output->target;
  kest_section *dynsym = state->dynsym_section;
  uint32_t index = (uint32_t)h->dynamic_index;
  // A symbol without room in .dynsym is passed over without an error, and then gets no hash or
  // version entry either.
  if (!dynsym || !dynsym->contents || (uint64_t)index * ELF32_SIZEOF_SYM + 16 > dynsym->size)
    return true;
  uint32_t shndx = stored_shndx(sym->st_shndx);
  // No extended index table accompanies .dynsym here, so a section number in the reserved range
  // cannot be expressed and fails the link.
  if (sym->st_shndx > 0 && !elf_check_dynsym_section_index(output, shndx)) return false;
  elf_sym out = *sym;
  // Works on a copy because the caller goes on to put the same symbol into .symtab, where the name
  // is found in another string table.
  out.st_name = h->dynstr_offset;
  put_dynamic_symbol(t, dynsym->contents + (uint64_t)index * ELF32_SIZEOF_SYM, &out, shndx);

  elf_link_table *table = table_of(state);
  kest_section *hash = state->hash_section;
  if (hash && hash->contents && table && table->bucket_count) {
    uint32_t size = hash->entry_size ? hash->entry_size : 4;
    if (size != 1 && size != 2 && size != 4 && size != 8) size = 4;
    uint32_t buckets = table->bucket_count;
    // The table holds two count words, then the buckets, then one chain word per symbol. With 3
    // buckets, 4-byte words, hash 10 and symbol 5, the bucket is 1, its head lies at byte 12 and
    // the symbol's chain word at byte 40.
    uint32_t bucket = h->name_hash % buckets;
    uint64_t head_at = ((uint64_t)bucket + 2) * size;
    uint64_t chain_at = ((uint64_t)buckets + 2 + index) * size;
    if (chain_at + size <= hash->size && head_at + size <= hash->size) {
      // The symbol goes to the front of its chain: its chain word takes the old head and the
      // bucket takes the symbol. Index 0 ends a chain, so the buckets have to start out zeroed,
      // and a symbol must be entered just once.
      uint64_t old_head = get_word(t, hash->contents + head_at, size);
      put_word(t, index, hash->contents + head_at, size);
      put_word(t, old_head, hash->contents + chain_at, size);
    }
  }

  kest_section *versym = state->versym_section;
  if (versym && versym->contents && (uint64_t)index * 2 + 2 <= versym->size) {
    // Regular definitions take the base version (the version-script node's
    // number is not visible from here yet); references to a shared
    // object's versioned definition take the index its version need
    // gave, and the others the global index.
    uint32_t version;
    if (h->def_by_regular && h->version_ref.node)
      version = elf_version_index_of_node(h->version_ref.node);
    else if (h->def_by_regular)
      version = state->ctx->make_default_symver ? 2 : 1;
    else if (h->version_ref.def && h->version_ref.def->vd_exp_refno)
      version = h->version_ref.def->vd_exp_refno + 1u;
    else
      version = 1;
    // The top bit marks the version as hidden: a reference without a version does not bind to such
    // a definition.
    if (h->version_hidden) version |= 0x8000;
    t->header_put16(version, versym->contents + (uint64_t)index * 2);
  }
  return true;
}

kest_section *output_by_name(kest *output, const char *name) {
  return kest_section_by_name(output, name);
}

// The header of the packed relative relocations, or none.
const elf_shdr *packed_relocations(kest *output) {
  kest_section *relr = kest_section_by_name(output, ".relr.dyn");
  if (!relr || !relr->format_data || (relr->flags & SF_EXCLUDE)) return nullptr;
  const elf_shdr *hdr = &elf_section_data_of(relr)->this_hdr;
  return hdr->sh_type == SHT_RELR ? hdr : nullptr;
}

// Addresses and sizes that .dynamic still lacks.
bool fix_dynamic_entries(final_link_state *state, kest *dynobj, uint32_t relative_count,
                         kest_section *sorted) {
  kest *output = state->output;
  link_context *ctx = state->ctx;
  const kest_target *t = output->target;
  kest_section *dynamic = kest_section_by_name(dynobj, ".dynamic");
  if (!dynamic || !dynamic->contents) return true;
  elf_file_data *tdata = elf_tdata(output);
  uint32_t entries = dynamic->size / 8;
  for (uint32_t i = 0; i < entries; i++) {
    uint8_t *p = dynamic->contents + (uint64_t)i * 8;
    uint32_t tag = (uint32_t)t->header_get32(p);
    uint32_t value = (uint32_t)t->header_get32(p + 4);
    const char *name = nullptr;
    bool want_size = false;
    switch (tag) {
    case DT_NULL:
      if (relative_count > 0 && i + 1 < entries) {
        bool rel = sorted &&
                   elf_section_data_of(sorted->output_section ? sorted->output_section : sorted) &&
                   elf_section_data_of(sorted->output_section ? sorted->output_section : sorted)
                           ->this_hdr.sh_type == SHT_REL;
        tag = rel ? 0x6ffffffau : 0x6ffffff9u;
        value = relative_count;
        relative_count = 0;
      }
      break;
    case DT_INIT:
    case DT_FINI: {
      const char *symbol = tag == DT_INIT ? ctx->init_symbol_name : ctx->fini_symbol_name;
      link_hash_entry *h =
          symbol ? link_hash_lookup(ctx->symbol_table, symbol, false, false, true) : nullptr;
      while (h && h->type == LH_WARNING)
        h = h->link;
      if (h && (h->type == LH_DEFINED || h->type == LH_DEFWEAK)) {
        kest_section *os = h->def_section ? h->def_section->output_section : nullptr;
        value = os ? h->def_value + h->def_section->output_offset + os->address : 0;
      }
      break;
    }
    case DT_INIT_ARRAYSZ:
      name = ".init_array";
      want_size = true;
      break;
    case DT_FINI_ARRAYSZ:
      name = ".fini_array";
      want_size = true;
      break;
    case DT_PREINIT_ARRAYSZ:
      name = ".preinit_array";
      want_size = true;
      break;
    case DT_INIT_ARRAY:
      name = ".init_array";
      break;
    case DT_FINI_ARRAY:
      name = ".fini_array";
      break;
    case DT_PREINIT_ARRAY:
      name = ".preinit_array";
      break;
    case DT_HASH:
      name = ".hash";
      break;
    case 0x6ffffef5:
      name = ".kiv.hash";
      break;
    case DT_STRTAB:
      name = ".dynstr";
      break;
    case DT_SYMTAB:
      name = ".dynsym";
      break;
    case DT_VERDEF:
      name = ".kiv.version_d";
      break;
    case DT_VERNEED:
      name = ".kiv.version_r";
      break;
    case DT_VERSYM:
      name = ".kiv.version";
      break;
    case DT_REL:
    case DT_RELSZ:
    case DT_RELA:
    case DT_RELASZ: {
      uint32_t type = tag == DT_REL || tag == DT_RELSZ ? SHT_REL : SHT_RELA;
      bool size = tag == DT_RELSZ || tag == DT_RELASZ;
      uint32_t total = 0, lowest = 0;
      bool any = false;
      for (uint32_t k = 1; k < tdata->section_header_count; k++) {
        const elf_shdr *hdr = tdata->section_headers[k];
        if (hdr->sh_type != type || !(hdr->sh_flags & SHF_ALLOC)) continue;
        total += hdr->sh_size;
        if (!any || hdr->sh_addr < lowest) lowest = hdr->sh_addr;
        any = true;
      }
      value = size ? total : lowest;
      break;
    }
    case DT_RELR:
    case DT_RELRSZ:
      if (const elf_shdr *relr = packed_relocations(output))
        value = tag == DT_RELR ? relr->sh_addr : relr->sh_size;
      break;
    default:
      break;
    }
    if (name) {
      kest_section *os = output_by_name(output, name);
      if (!os) {
        handler()("%B: could not find output section %s", output, name);
        return fail(KERR_BAD_VALUE);
      }
      if (want_size) {
        value = os->size;
        if (value == 0) handler()("warning: %s section has zero size", name);
      } else {
        value = os->address;
      }
    }
    t->header_put32(tag, p);
    t->header_put32(value, p + 4);
  }
  return true;
}

// Does the finished .dynamic carry DT_TEXTREL?
bool has_text_relocations(kest *output, kest *dynobj) {
  kest_section *dynamic = kest_section_by_name(dynobj, ".dynamic");
  if (!dynamic || !dynamic->contents || is_discarded(dynamic)) return false;
  const kest_target *t = output->target;
  // Entries after the first null tag do not belong to the table, so the search ends there.
  for (uint32_t i = 0; i < dynamic->size / 8; i++) {
    uint32_t tag = (uint32_t)t->header_get32(dynamic->contents + (uint64_t)i * 8);
    if (tag == DT_TEXTREL) return true;
    if (tag == DT_NULL) break;
  }
  return false;
}

// elf_sort_dynamic_relocs puts the relative class first and counts it, and uses the order of the
// classes to separate records that share a key.
elf_reloc_class i386_reloc_class(const elf_internal_rela *rel) {
  switch (ELF32_R_TYPE(rel->r_info)) {
  case R_386_RELATIVE:
    return RELOC_CLASS_RELATIVE;
  case R_386_JMP_SLOT:
    return RELOC_CLASS_PLT;
  case R_386_COPY:
    return RELOC_CLASS_COPY;
  default:
    return RELOC_CLASS_NORMAL;
  }
}

// Section symbols of .dynsym for shared outputs and relocatable
// executables; fixes the .dynsym header's count of locals.
bool write_dynamic_section_symbols(final_link_state *state) {
  kest *output = state->output;
  link_context *ctx = state->ctx;
  elf_link_table *table = table_of(state);
  kest_section *dynsym = state->dynsym_section;
  uint32_t last_local = 0;
  // Other kinds of output get no section symbols here, and the header below then counts the null
  // symbol alone.
  if (dynsym->contents && (ctx->build_shared || (table && table->relocatable_executable))) {
    for (kest_section *os = output->sections; os; os = os->next) {
      const elf_section_data *esd = elf_section_data_of(os);
      // Index 0 is the null symbol, so here it means that the section was given no dynamic symbol.
      if (!esd || esd->dynamic_index == 0) continue;
      uint32_t index = esd->dynamic_index;
      if ((uint64_t)index * ELF32_SIZEOF_SYM + 16 > dynsym->size) continue;
      if (!elf_check_dynsym_section_index(output, esd->this_index)) return false;
      elf_sym sym{};
      sym.st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
      sym.st_value = os->address;
      put_dynamic_symbol(output->target, dynsym->contents + (uint64_t)index * ELF32_SIZEOF_SYM,
                         &sym, esd->this_index);
      if (index > last_local) last_local = index;
    }
  }
  kest_section *os = dynsym->output_section;
  elf_section_data *esd = os ? elf_section_data_of(os) : nullptr;
  // sh_info is one past the last local: 5 when the highest section symbol is 4, and 1 when there
  // are none, for the null symbol.
  if (esd) esd->this_hdr.sh_info = last_local + 1;
  return true;
}

// The entry and the whole of `size` bytes from `p` into the cache.
void prefetch_span(const void *p, size_t size) {
  const char *first = static_cast<const char *>(p);
  for (size_t at = 0; at < size; at += 64)
    __builtin_prefetch(first + at);
  __builtin_prefetch(first + size - 1);
}

// The symbol pass over a list of globals waits on memory at every entry:
// the entry itself, its definition's section and its name lie scattered
// over the link.  Fetching entries some way ahead, and what they point to
// a little less far ahead, lets those waits overlap.  Nothing is changed.
constexpr size_t entry_lookahead = 16;
constexpr size_t target_lookahead = 8;

void prefetch_globals_ahead(const kest_hash_table *strings, link_hash_entry *const *list, size_t i,
                            size_t count) {
  if (i + entry_lookahead < count) prefetch_span(list[i + entry_lookahead], sizeof(elf_link_entry));
  if (i + target_lookahead < count) {
    const link_hash_entry *e = list[i + target_lookahead];
    __builtin_prefetch(e->root.string);
    // The name's bucket in .strtab's table: both tables hash names alike.
    __builtin_prefetch(&strings->buckets[e->root.hash % strings->size]);
    if ((e->type == LH_DEFINED || e->type == LH_DEFWEAK) && e->def_section)
      __builtin_prefetch(&e->def_section->output_section);
  }
}

bool output_extsym(link_hash_entry *entry, void *data) {
  return elf_link_output_extsym(entry, data);
}

} // namespace

// ---------------------------------------------------------------------------
// Back-end records.

const elf_final_backend elf_generic_final_backend = {
    0,       nullptr, elf_write_input_relocs, elf_discarded_reference_action, nullptr, nullptr,
    nullptr, nullptr,
};

// The values are matched to the fields by position, so their order must follow the struct. The
// generic record above has no relocate_section, and with it contents are written without being
// relocated.
const elf_final_backend elf_i386_final_backend = {
    I386_ELF_DATA,
    elf_i386_relocate_section,
    elf_write_input_relocs,
    elf_discarded_reference_action,
    i386_is_local_label,
    elf_i386_finish_dynamic_symbol,
    elf_i386_finish_dynamic_sections,
    i386_reloc_class,
};

// Compares the back end's target id rather than the target itself, so different targets with the
// i386 id share one record. A null or unmatched output gets the generic one.
const elf_final_backend *elf_final_backend_of(const kest *output) {
  if (output && output->target && output->target->family == FAMILY_ELF &&
      output->target->format_private &&
      elf_backend_of(output)->target_id == elf_i386_final_backend.target_id)
    return &elf_i386_final_backend;
  return &elf_generic_final_backend;
}

// ---------------------------------------------------------------------------

void elf_hide_file_header_symbol(link_context *ctx) {
  // Uses the same lookup as define_file_header_symbol, so both act on the same reference. It has
  // an effect just while the symbol is undefined; the value is filled in during the final link,
  // when the segments are known.
  elf_link_entry *h = undefined_file_header_symbol(ctx);
  if (!h || !elf_hash_table(ctx)) return;
  h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
  elf_hide_entry(ctx, h, true);
}

// Names that start with ".L", "..", ".X" or "_.L_" are labels, so ".L12" is one and ".text" is
// not. wants_local uses this to leave them out of the symbol table.
bool i386_is_local_label(kest *, const char *name) {
  if (!name) return false;
  return (name[0] == '.' && (name[1] == 'L' || name[1] == '.' || name[1] == 'X')) ||
         std::strncmp(name, "_.L_", 4) == 0;
}

// Returns a set of flags for references from `section` into discarded sections. Debug sections are
// quietly redirected to the kept copy, the two exception tables are left alone, and other sections
// both report the reference and are redirected.
uint32_t elf_discarded_reference_action(kest_section *section) {
  if (section->flags & SF_DEBUG) return USE_KEPT_SECTION;
  if (std::strcmp(section->name, ".eh_frame") == 0 ||
      std::strcmp(section->name, ".pcx_except_table") == 0)
    return 0;
  return REPORT_DISCARDED | USE_KEPT_SECTION;
}

bool elf_check_dynsym_section_index(kest *output, uint32_t index) {
  // Numbers from 0xff00 (65280) up are reserved in ELF and cannot stand for a section in a 16-bit
  // index field.
  if (index < 0xff00) return true;
  handler()("%B: Too many sections: %d (>= %d)", output, (int)output->section_count, 65280);
  return fail(KERR_NONREPRESENTABLE);
}

// Appends to the buffer and returns 1, or 0 on failure. The place in the buffer is the symbol's
// final index, since elf_flush_symbols writes them in order, so whatever has to come first must be
// emitted first.
int elf_emit_symbol(final_link_state *state, const char *name, elf_sym *sym,
                    kest_section *input_section, elf_link_entry *) {
  if (!name || !*name || (input_section && (input_section->flags & SF_EXCLUDE))) {
    sym->st_name = 0;
  } else {
    int64_t index = strtab_add(state->symbol_strtab, name, false);
    if (index < 0) return 0;
    // This is the string's number in the table, not its offset; elf_flush_symbols translates it
    // after the table is final.
    sym->st_name = (uint32_t)index;
  }
  if (!grow(state->symbols, state->symbol_capacity, state->symbol_fill + 1)) return 0;
  state->symbols[state->symbol_fill++] = *sym;
  // Both counters were zero before the first symbol and advance together here, which lets callers
  // take symbol_count as the next index.
  state->output->symbol_count++;
  return 1;
}

bool elf_flush_symbols(final_link_state *state) {
  kest *output = state->output;
  elf_file_data *tdata = elf_tdata(output);
  const kest_target *t = output->target;
  uint32_t count = state->symbol_fill;
  if (count == 0) return true;
  // Offsets can be asked for from here on, and no further name may be added.
  strtab_finalize(state->symbol_strtab);
  uint8_t *table = (uint8_t *)kest_heap_alloc((uint64_t)count * ELF32_SIZEOF_SYM);
  bool extended = tdata->symtab_shndx_section != 0;
  uint8_t *shndx = extended ? (uint8_t *)kest_heap_zalloc((uint64_t)count * 4) : nullptr;
  if (!table || (extended && !shndx)) {
    std::free(table);
    return false;
  }
  for (uint32_t i = 0; i < count; i++) {
    const elf_sym *sym = &state->symbols[i];
    uint8_t *p = table + (uint64_t)i * ELF32_SIZEOF_SYM;
    uint32_t name = sym->st_name ? strtab_offset(state->symbol_strtab, sym->st_name) : 0;
    t->header_put32(name, p);
    t->header_put32(sym->st_value, p + 4);
    t->header_put32(sym->st_size, p + 8);
    p[12] = sym->st_info;
    p[13] = sym->st_other;
    uint32_t index =
        sym->st_shndx < 0 ? (uint32_t)(sym->st_shndx + 0x10000) : (uint32_t)sym->st_shndx;
    // A real section number in the reserved range goes to the parallel index table, and the symbol
    // itself holds SHN_XINDEX. Section 65300 is stored that way, while the absolute index is
    // negative in memory and stays 0xfff1.
    if (index >= SHN_LORESERVE && sym->st_shndx >= 0) {
      if (shndx) t->header_put32(index, shndx + (uint64_t)i * 4);
      index = SHN_XINDEX;
    }
    t->header_put16(index, p + 14);
  }
  elf_shdr *symtab = &tdata->symtab_hdr;
  symtab->sh_size = count * ELF32_SIZEOF_SYM;
  // The table gets its place in the file now, because the number of symbols was not known when the
  // layout was planned.
  bool ok = elf_assign_file_position(output, symtab) >= 0 &&
            write_at(output, symtab->sh_offset, table, symtab->sh_size);
  if (ok && extended) {
    elf_shdr *hdr = &tdata->symtab_shndx_hdr;
    hdr->sh_type = SHT_SYMTAB_SHNDX;
    hdr->sh_entsize = 4;
    hdr->sh_addralign = 4;
    hdr->sh_size = count * 4;
    ok = elf_assign_file_position(output, hdr) >= 0 &&
         write_at(output, hdr->sh_offset, shndx, hdr->sh_size);
  }
  std::free(table);
  std::free(shndx);
  state->symbols_flushed = count;
  return ok;
}

bool elf_write_input_relocs(kest *output, kest_section *input_section, elf_shdr *input_rel_hdr,
                            const elf_internal_rela *relocs, uint32_t count,
                            elf_link_entry **entries) {
  kest_section *os = input_section->output_section;
  elf_section_data *esd = os ? elf_section_data_of(os) : nullptr;
  elf_reloc_side *side = nullptr;
  // The output side is chosen by record size, which differs between REL and RELA, so the records
  // can be stored without conversion.
  if (esd && esd->rel.hdr && esd->rel.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    side = &esd->rel;
  else if (esd && esd->rela.hdr && esd->rela.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    side = &esd->rela;
  if (!side || !reloc_records(side->hdr)) {
    handler()("%B: relocation size mismatch in %B section %A", output, input_section->owner,
              input_section);
    return fail(KERR_WRONG_FORMAT);
  }
  uint32_t capacity = side->hdr->sh_size / side->hdr->sh_entsize;
  // The room was fixed by the counts made before the layout. More records than that means that
  // counting and emitting disagree, and writing on would run past the buffer.
  if (count > capacity - side->count) KEST_INTERNAL_ERROR();
  bool rela = side->hdr->sh_entsize == ELF32_SIZEOF_RELA;
  uint8_t *p = reloc_records(side->hdr) + (uint64_t)side->count * side->hdr->sh_entsize;
  // Keeps the symbol entry of each record at the same position as the record, so that
  // elf_link_adjust_relocs can walk the two side by side.
  auto **slots = reinterpret_cast<elf_link_entry **>(side->hashes) + side->count;
  for (uint32_t i = 0; i < count; i++, p += side->hdr->sh_entsize) {
    put_reloc(output->target, p, &relocs[i], rela);
    slots[i] = entries ? entries[i] : nullptr;
  }
  side->count += count;
  return true;
}

bool elf_link_adjust_relocs(kest *output, elf_shdr *rel_hdr, uint32_t count, uint8_t *records,
                            elf_link_entry **entries) {
  uint32_t size = rel_hdr->sh_entsize;
  if (size != ELF32_SIZEOF_REL && size != ELF32_SIZEOF_RELA) KEST_INTERNAL_ERROR();
  const kest_target *t = output->target;
  for (uint32_t i = 0; i < count; i++) {
    // Without an entry the record already has its final index: a local, a section symbol or none.
    if (!entries[i]) continue;
    int32_t index = entries[i]->output_index;
    // A negative index means that the symbol was not written. An emitted relocation asks for its
    // symbol with -2, so this should not occur and is reported as an assertion.
    if (index < 0) {
      _kest_report_assertion(__FILE__, __LINE__);
      return fail(KERR_BAD_VALUE);
    }
    uint8_t *p = records + (uint64_t)i * size;
    uint32_t info = (uint32_t)t->header_get32(p + 4);
    // Replaces the symbol part of the info word and keeps the relocation type.
    t->header_put32(ELF32_R_INFO((uint32_t)index, ELF32_R_TYPE(info)), p + 4);
  }
  return true;
}

bool elf_evaluate_complex_symbol(uint32_t *value, const char *name, kest *input,
                                 final_link_state *state, uint32_t dot, const elf_sym *locals,
                                 uint32_t local_count, bool is_signed) {
  // Reading stops one past the limit, so an overlong name is noticed without scanning it to the
  // end. A null name is treated as empty, and both are refused.
  size_t length = name ? strnlen(name, COMPLEX_NAME_MAX + 1) : 0;
  if (length == 0 || length > COMPLEX_NAME_MAX) return fail(KERR_INVALID_OPERATION);
  complex_parser cp{name, name,   name + length, input,     state,
                    dot,  locals, local_count,   is_signed, false};
  uint32_t result = 0;
  // `*value` is written on success alone; on failure the caller's variable stays as it was.
  if (!complex_expr(cp, &result)) return false;
  *value = result;
  return true;
}

bool elf_order_linked_sections(kest *output, kest_section *os) {
  const kest_section *ordered = nullptr, *other = nullptr;
  bool other_is_section = false;
  uint32_t ordered_count = 0;
  for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
    kest_section *s = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
    bool is_ordered = false;
    if (s && is_elf_object(s->owner) && s->owner->target->family == output->target->family) {
      const elf_section_data *esd = elf_section_data_of(s);
      // A link index of zero or one outside the input's header table names no section to follow,
      // so the section counts as unordered.
      is_ordered = esd && (esd->this_hdr.sh_flags & SHF_LINK_ORDER) && esd->this_hdr.sh_link != 0 &&
                   esd->this_hdr.sh_link < elf_tdata(s->owner)->section_header_count;
    }
    if (is_ordered) {
      if (!ordered) ordered = s;
      ordered_count++;
    } else if (!other) {
      other = s ? s : os;
      other_is_section = s != nullptr;
    }
    // An order can be worked out just when each piece has a section to follow, so a mixture fails
    // at the first pair found.
    if (ordered && other) {
      if (other_is_section)
        handler()("%A has both ordered [`%A' in %B] and unordered [`%A' in %B] sections", os,
                  ordered, ordered->owner, other, other->owner);
      else
        handler()("%A has both ordered and unordered sections", os);
      return fail(KERR_BAD_VALUE);
    }
  }
  // Fewer than two need no sorting. Past this point each link order is known to be an ordered
  // input section, which is why the loops below do not test the kind.
  if (ordered_count < 2) return true;

  struct item {
    link_order *order;
    uint64_t key;
  };
  item *items = (item *)kest_heap_alloc2(ordered_count, sizeof(item));
  if (!items) return false;
  uint32_t n = 0;
  for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
    kest_section *s = lo->u.indirect.section;
    kest_section *linked =
        elf_section_from_index(s->owner, elf_section_data_of(s)->this_hdr.sh_link);
    uint64_t key = 0;
    if (!linked) {
      handler()("%B: warning: sh_link not set for section `%A'", s->owner, s);
    } else if (linked->output_section && !kest_is_abs_section(linked->output_section)) {
      // The key is the output address of the section followed. A missing or discarded one leaves
      // the key 0 and so sorts to the front.
      key = (uint64_t)linked->output_section->address + linked->output_offset;
    }
    items[n++] = {lo, key};
  }
  // Equal keys keep their input order.
  std::stable_sort(items, items + n, [](const item &a, const item &b) { return a.key < b.key; });
  uint32_t offset = 0;
  for (uint32_t i = 0; i < n; i++) {
    kest_section *s = items[i].order->u.indirect.section;
    uint32_t align = s->align_power < 32 ? (uint32_t)1 << s->align_power : 1;
    // The pieces are laid out again in their new order, each aligned for itself: sizes 6 and 8
    // with 4-byte alignment land at 0 and 8.
    offset = (uint32_t)(((uint64_t)offset + align - 1) & ~(uint64_t)(align - 1));
    // The section and its link order both carry the offset and must agree. Contents and symbols
    // are placed by the section's copy, so this has to happen before an input is linked.
    s->output_offset = offset;
    items[i].order->offset = offset;
    offset += s->size;
    items[i].order->next = i + 1 < n ? items[i + 1].order : nullptr;
  }
  os->map_head.link_order_head = items[0].order;
  os->map_tail.link_order_tail = items[n - 1].order;
  std::free(items);
  return true;
}

// Sorts the records in the memory of the input sections and returns how many relative ones stand
// at the front. Zero also means that nothing was sorted, whether from lack of records, unsuitable
// sizes or lack of memory.
uint32_t elf_sort_dynamic_relocs(kest *output, link_context *ctx, kest_section **sorted) {
  if (sorted) *sorted = nullptr;
  kest_section *rela_dyn = kest_section_by_name(output, ".rela.dyn");
  kest_section *rel_dyn = kest_section_by_name(output, ".rel.dyn");
  bool have_rela = rela_dyn && rela_dyn->size, have_rel = rel_dyn && rel_dyn->size;
  kest_section *os;
  if (have_rela && have_rel) {
    int vote = 0; // 1 RELA, 2 REL
    for (kest_section *candidate : {rela_dyn, rel_dyn}) {
      for (link_order *lo = candidate->map_head.link_order_head; lo; lo = lo->next) {
        if (lo->kind != LINK_ORDER_INDIRECT || !lo->u.indirect.section) continue;
        uint32_t size = lo->u.indirect.section->size;
        // The record kind is guessed from the size: 36 bytes can only be RELA records of 12, 40
        // only REL records of 8, and 24 fits both and casts no vote. If no section decides, RELA
        // is taken.
        bool as_rela = size % ELF32_SIZEOF_RELA == 0, as_rel = size % ELF32_SIZEOF_REL == 0;
        int this_vote = as_rela && !as_rel ? 1 : as_rel && !as_rela ? 2 : 0;
        if (!as_rela && !as_rel) {
          handler()("%B: Unable to sort relocs - they are of an unknown size", output);
          kest_set_error(KERR_INVALID_OPERATION);
          return 0;
        }
        if (this_vote && vote && this_vote != vote) {
          handler()("%B: Unable to sort relocs - they are in more than one size", output);
          kest_set_error(KERR_INVALID_OPERATION);
          return 0;
        }
        if (this_vote) vote = this_vote;
      }
    }
    os = vote == 2 ? rel_dyn : rela_dyn;
  } else if (have_rela) {
    os = rela_dyn;
  } else if (have_rel) {
    os = rel_dyn;
  } else {
    return 0;
  }
  uint32_t entsize = os == rela_dyn ? ELF32_SIZEOF_RELA : ELF32_SIZEOF_REL;
  bool rela = entsize == ELF32_SIZEOF_RELA;
  uint64_t total = 0;
  for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next)
    if (lo->kind == LINK_ORDER_INDIRECT && lo->u.indirect.section)
      total += lo->u.indirect.section->size;
  // If the input sections do not account for the whole output section, there are bytes that this
  // code cannot see as records, so it leaves the order alone.
  if (total != os->size) return 0;

  const elf_final_backend *backend = elf_final_backend_of(output);
  const kest_target *t = output->target;
  struct record {
    uint32_t key;
    elf_reloc_class cls;
    elf_internal_rela rel;
  };
  uint32_t count = (uint32_t)(total / entsize);
  record *records = (record *)kest_heap_zalloc2(count ? count : 1, sizeof(record));
  if (!records) {
    if (ctx && ctx->callback_table)
      ctx->callback_table->warning(ctx, "Not enough memory to sort relocations", nullptr, output,
                                   nullptr, 0);
    return 0;
  }
  uint32_t n = 0;
  for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
    kest_section *s = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
    if (!s) continue;
    if (!s->contents && s->size) {
      std::free(records);
      return 0;
    }
    for (uint32_t off = 0; off + entsize <= s->size && n < count; off += entsize, n++) {
      const uint8_t *p = s->contents + off;
      record &r = records[n];
      r.rel.r_offset = (uint32_t)t->header_get32(p);
      r.rel.r_info = (uint32_t)t->header_get32(p + 4);
      r.rel.r_addend = rela ? (uint32_t)t->header_get32(p + 8) : 0;
      r.cls = backend->reloc_type_class ? backend->reloc_type_class(&r.rel) : RELOC_CLASS_NORMAL;
      r.key = r.rel.r_offset;
    }
  }
  // The first order: relative records in front, then by symbol, then by offset. Masking the low
  // byte removes the type from the info word, so records of one symbol end up side by side.
  std::sort(records, records + n, [](const record &a, const record &b) {
    bool ra = a.cls == RELOC_CLASS_RELATIVE, rb = b.cls == RELOC_CLASS_RELATIVE;
    if (ra != rb) return ra;
    uint32_t sa = a.rel.r_info & ~0xffu, sb = b.rel.r_info & ~0xffu;
    if (sa != sb) return sa < sb;
    return a.rel.r_offset < b.rel.r_offset;
  });
  uint32_t relative = 0;
  while (relative < n && records[relative].cls == RELOC_CLASS_RELATIVE)
    relative++;
  // Each record of a symbol gets that symbol's lowest offset as its key. With symbol 3 at 0x20 and
  // 0x50 and symbol 7 at 0x10 the keys are 0x20, 0x20 and 0x10.
  for (uint32_t i = relative, run = relative; i < n; i++) {
    if ((records[i].rel.r_info & ~0xffu) != (records[run].rel.r_info & ~0xffu)) run = i;
    records[i].key = records[run].rel.r_offset;
  }
  // In that example symbol 7 now comes first, followed by both records of symbol 3. Symbols stay
  // grouped, which saves the dynamic loader repeated lookups, while the groups follow the offsets.
  // The relative records are left where they are.
  std::sort(records + relative, records + n, [](const record &a, const record &b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.rel.r_offset < b.rel.r_offset;
  });
  // The records go back into the section contents, not to the file; write_linker_created writes
  // them out afterwards, so sorting must come first.
  n = 0;
  for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
    kest_section *s = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
    if (!s) continue;
    for (uint32_t off = 0; off + entsize <= s->size && n < count; off += entsize, n++)
      put_reloc(t, s->contents + off, &records[n].rel, rela);
  }
  std::free(records);
  if (sorted) *sorted = os;
  return relative;
}

// Handles a relocation that the link itself asks for rather than an input section. It writes the
// field into the output and, when relocations are kept, adds a record too.
bool elf_reloc_link_order(final_link_state *state, kest_section *os, link_order *order) {
  kest *output = state->output;
  link_context *ctx = state->ctx;
  const link_order_reloc *request = order->u.reloc.p;
  if (!request) return fail(KERR_BAD_VALUE);
  const reloc_howto *howto = output->target->howto_by_code(output, request->code);
  if (!howto) return fail(KERR_BAD_VALUE);

  uint32_t value = request->addend;
  uint32_t symbol_index = 0;
  elf_link_entry *entry = nullptr;
  if (order->kind == LINK_ORDER_SECTION_RELOC) {
    kest_section *target = request->target.section;
    if (target) {
      if (ctx->emit_relocatable)
        symbol_index = target->target_index > 0 ? (uint32_t)target->target_index : 0;
      else
        value += target->address;
    }
  } else {
    link_hash_entry *h =
        wrapped_link_hash_lookup(output, ctx, request->target.name, false, false, true);
    if (h) entry = elf_real_entry(elf_entry(h));
    if (entry && (entry->root.type == LH_DEFINED || entry->root.type == LH_DEFWEAK)) {
      if (!ctx->emit_relocatable) {
        kest_section *s = entry->root.def_section;
        value += entry->root.def_value;
        if (s && s->output_section && !kest_is_abs_section(s))
          value += s->output_offset + s->output_section->address;
      }
    } else if (!entry || entry->root.type != LH_UNDEFWEAK) {
      if (!ctx->callback_table->unattached_reloc(ctx, request->target.name, nullptr, nullptr,
                                                 order->offset))
        return false;
    }
  }

  // A relocatable output whose records hold their own addend needs nothing in the contents.
  if (!ctx->emit_relocatable || howto->in_place_addend) {
    uint32_t size = kest_reloc_field_bytes(howto);
    if (size > 0 && size <= 8) {
      // Starts from zero bytes, so the result depends on the stored value alone and not on what
      // the output had there.
      uint8_t field[8] = {};
      uint32_t stored = ctx->emit_relocatable ? request->addend : value;
      reloc_status status = kest_relocate_contents(howto, output, stored, field);
      if (status == RS_OVERFLOW &&
          !ctx->callback_table->reloc_overflow(
              ctx, entry ? &entry->root : nullptr,
              order->kind == LINK_ORDER_SYMBOL_RELOC ? request->target.name : os->name, howto->name,
              request->addend, nullptr, nullptr, order->offset))
        return false;
      if (!kest_set_section_contents(output, os, field, order->offset, size)) return false;
    }
  }
  if (!state->emit_relocs) return true;

  elf_section_data *esd = elf_section_data_of(os);
  elf_reloc_side *side = esd->rela.hdr && os->rela_relocs ? &esd->rela : &esd->rel;
  if (!side->hdr || !reloc_records(side->hdr)) return fail(KERR_BAD_VALUE);
  elf_internal_rela rel{};
  rel.r_offset = order->offset + (ctx->emit_relocatable ? 0 : os->address);
  rel.r_info = ELF32_R_INFO(symbol_index, howto->type);
  rel.r_addend = request->addend;
  // Forces the symbol into the output, since the record's index is filled in from it later.
  if (entry) entry->output_index = -2;
  // elf_write_input_relocs expects an input section and an input header. A copy of the output
  // header makes it pick this same side, and the temporary section supplies the output section,
  // owner and name that it uses.
  elf_shdr fake = *side->hdr;
  elf_link_entry *slot = order->kind == LINK_ORDER_SYMBOL_RELOC ? entry : nullptr;
  kest_section carrier{};
  carrier.output_section = os;
  carrier.owner = output;
  carrier.name = os->name;
  return elf_write_input_relocs(output, &carrier, &fake, &rel, 1, &slot);
}

// Tells whether some loaded shared object other than the symbol's own defines the name under one
// of its first two version indexes. elf_link_output_extsym then holds back its complaint about the
// symbol.
bool elf_link_check_versioned_symbol(link_context *ctx, elf_link_entry *h) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table) return false;
  kest *owner = nullptr;
  switch (h->root.type) {
  case LH_UNDEFINED:
  case LH_UNDEFWEAK: {
    owner = h->root.undef_owner;
    elf_input_link_data *data = owner && is_elf_object(owner) ? elf_link_data(owner) : nullptr;
    // An undefined symbol is looked into just when a library that was pulled in by another
    // library's needed list refers to it.
    if (!data || !is_shared_input(owner) || !(data->needed_class & LIB_FROM_DT_NEEDED))
      return false;
    break;
  }
  case LH_DEFINED:
  case LH_DEFWEAK:
    owner = h->root.def_section ? h->root.def_section->owner : nullptr;
    break;
  case LH_COMMON:
    owner = h->root.common_info && h->root.common_info->common_section
                ? h->root.common_info->common_section->owner
                : nullptr;
    break;
  default:
    return false;
  }
  const char *name = h->root.root.string;
  for (elf_loaded_input *loaded = table->loaded_list; loaded; loaded = loaded->next) {
    kest *input = loaded->input;
    if (input == owner || !is_elf_object(input) || !is_shared_input(input)) continue;
    elf_file_data *tdata = elf_tdata(input);
    if (!tdata->versym_section || !tdata->dynsymtab_section) continue;
    const elf_shdr *dynsym = &tdata->dynsymtab_hdr;
    uint32_t count = dynsym->sh_size / ELF32_SIZEOF_SYM;
    // Local dynamic symbols come first and cannot satisfy a reference, so reading starts at the
    // first global.
    uint32_t first = dynsym->sh_info < count ? dynsym->sh_info : count;
    const uint8_t *versions =
        elf_image_span(tdata, tdata->versym_hdr.sh_offset, (uint64_t)count * 2);
    if (!versions || count == first) continue;
    elf_sym *syms = (elf_sym *)kest_heap_alloc2(count - first, sizeof(elf_sym));
    if (!syms) return false;
    bool found = false;
    if (elf_read_elf_symbols(input, dynsym, count - first, first, syms)) {
      for (uint32_t i = 0; i < count - first && !found; i++) {
        const elf_sym *sym = &syms[i];
        if (ELF32_ST_BIND(sym->st_info) == STB_LOCAL || sym->st_shndx == ELF_SHN_UNDEF) continue;
        const char *other = elf_symbol_name(input, dynsym, sym, nullptr);
        if (std::strcmp(other, name) != 0) continue;
        // The version table runs parallel to the whole .dynsym, so the offset of the first symbol
        // read has to be added back.
        uint16_t version = elf_get16(tdata, versions + (uint64_t)(first + i) * 2);
        // A visible versioned definition would have satisfied the
        // reference already, unless the symbol was forced local here.
        if (!(version & 0x8000) && !(h->def_by_regular && h->made_local))
          _kest_report_assertion(__FILE__, __LINE__);
        // The top bit is the hidden flag and not part of the version index.
        uint16_t index = version & 0x7fff;
        if (index == 1 || index == 2) found = true;
      }
    }
    std::free(syms);
    if (found) return true;
  }
  return false;
}

bool elf_link_output_extsym(link_hash_entry *lh, void *data) {
  auto *info = static_cast<elf_outext_info *>(data);
  final_link_state *state = info->state;
  link_context *ctx = state->ctx;
  kest *output = state->output;
  elf_link_entry *h = elf_entry(lh);
  if (h->root.type == LH_WARNING) {
    h = elf_entry(h->root.link);
    if (h->root.type == LH_NEW) return true;
  }
  if (info->localsyms != (bool)h->made_local) return true;
  bool final_link = !ctx->emit_relocatable;

  // Undefined symbols that only shared objects refer to.
  if (h->root.type == LH_UNDEFINED && h->ref_by_shared &&
      (!h->ref_by_regular || ctx->remove_unused_sections) &&
      !elf_link_check_versioned_symbol(ctx, h) && ctx->undefined_in_shared_libs != REPORT_IGNORE) {
    kest *by = h->ref_by_regular ? nullptr : h->root.undef_owner;
    if (!ctx->callback_table->undefined_symbol(ctx, h->root.root.string, by, nullptr, 0,
                                               ctx->undefined_in_shared_libs == REPORT_ERROR)) {
      info->failed = true;
      return false;
    }
  }

  if (h->made_local && h->ref_by_shared && !h->shared_definition_seen && !h->weak_in_all_shared &&
      final_link && !ctx->build_shared && !elf_link_check_versioned_symbol(ctx, h)) {
    kest_section *s =
        h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK ? h->root.def_section : nullptr;
    kest *definer = s && !kest_is_abs_section(s) && s->owner ? s->owner : output;
    uint32_t vis = elf_visibility(h);
    handler()("%B: %s symbol `%s' in %B is referenced by DSO", output, definer,
              vis == STV_INTERNAL ? "internal"
              : vis == STV_HIDDEN ? "hidden"
                                  : "local",
              h->root.root.string);
    kest_set_error(KERR_BAD_VALUE);
    info->failed = true;
    return false;
  }

  bool strip;
  if (h->output_index == -2) {
    strip = false;
  } else if (((h->def_by_shared || h->ref_by_shared) || h->root.type == LH_NEW) &&
             !h->def_by_regular && !h->ref_by_regular) {
    strip = true;
  } else if (ctx->strip_mode == STRIP_ALL) {
    strip = true;
  } else if (ctx->strip_mode == STRIP_SOME && !keep_listed(ctx, h->root.root.string)) {
    strip = true;
  } else if (ctx->strip_discarded_syms &&
             (h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK) &&
             is_discarded(h->root.def_section)) {
    strip = true;
  } else {
    strip = false;
  }
  if (strip && h->dynamic_index == -1 && h->elf_type != STT_KIV_IFUNC && !h->made_local)
    return true;

  elf_sym sym{};
  sym.st_size = h->size;
  sym.st_other = h->st_other;
  uint8_t bind;
  if (h->made_local) {
    bind = STB_LOCAL;
    sym.st_other &= ~3u;
  } else if (h->unique_binding) {
    bind = 10;
  } else if (h->root.type == LH_UNDEFWEAK || h->root.type == LH_DEFWEAK) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  uint8_t type = h->elf_type;
  kest_section *input_section = nullptr;

  switch (h->root.type) {
  case LH_UNDEFINED:
  case LH_UNDEFWEAK:
    sym.st_shndx = ELF_SHN_UNDEF;
    break;
  case LH_DEFINED:
  case LH_DEFWEAK: {
    input_section = h->root.def_section;
    kest_section *os = input_section ? input_section->output_section : nullptr;
    sym.st_value = h->root.def_value;
    if (input_section && kest_is_abs_section(input_section)) {
      sym.st_shndx = ELF_SHN_ABS;
    } else if (os) {
      if (kest_is_abs_section(os)) {
        // A section that stands at a fixed place (a --just-symbols input)
        // keeps its address as output offset.
        sym.st_shndx = ELF_SHN_ABS;
        sym.st_value += input_section->output_offset;
      } else {
        uint32_t index = section_number(os);
        if (index == 0) {
          handler()("%B: could not find output section %A for input section %A", output, os,
                    input_section);
          kest_set_error(KERR_BAD_VALUE);
          info->failed = true;
          return false;
        }
        sym.st_shndx = (int32_t)index;
        sym.st_value += input_section->output_offset;
        if (final_link) {
          sym.st_value += os->address;
          if (type == STT_TLS) {
            elf_link_table *table = table_of(state);
            if (table && table->tls_section) sym.st_value -= table->tls_section->address;
          }
        }
      }
    } else {
      sym.st_shndx = ELF_SHN_UNDEF;
    }
    break;
  }
  case LH_COMMON: {
    sym.st_shndx = ELF_SHN_COMMON;
    uint32_t power = h->root.common_info ? h->root.common_info->align_power : 0;
    sym.st_value = power < 32 ? (uint32_t)1 << power : 0;
    if (!sym.st_size) sym.st_size = h->root.common_size;
    input_section = &kest_com_section;
    break;
  }
  case LH_INDIRECT:
    return true;
  default:
    _kest_report_assertion(__FILE__, __LINE__);
    kest_set_error(KERR_BAD_VALUE);
    info->failed = true;
    return false;
  }

  // Indirect functions have PLT entries in static links too.
  if (state->backend->finish_dynamic_symbol &&
      ((type == STT_KIV_IFUNC && h->def_by_regular && final_link) ||
       (state->dynamic && (h->dynamic_index != -1 || h->made_local)))) {
    if (!state->backend->finish_dynamic_symbol(output, ctx, h, &sym)) {
      info->failed = true;
      return false;
    }
  }

  if (sym.st_shndx == ELF_SHN_UNDEF && h->ref_by_regular &&
      (bind == STB_GLOBAL || bind == STB_WEAK))
    bind = h->ref_by_regular_strong ? STB_GLOBAL : STB_WEAK;
  if (sym.st_shndx == ELF_SHN_UNDEF && type == STT_KIV_IFUNC) type = STT_FUNC;
  if (sym.st_shndx == ELF_SHN_UNDEF && h->def_by_shared && !h->def_by_regular) sym.st_size = 0;
  sym.st_info = (uint8_t)(bind << 4 | (type & 0xf));

  uint32_t vis = elf_visibility(h);
  if (final_link && vis != STV_DEFAULT && h->root.type == LH_UNDEFINED && !h->def_by_regular) {
    handler()("%B: %s symbol `%s' isn't defined", output,
              vis == STV_PROTECTED  ? "protected"
              : vis == STV_INTERNAL ? "internal"
                                    : "hidden",
              h->root.root.string);
    kest_set_error(KERR_BAD_VALUE);
    info->failed = true;
    return false;
  }

  if (h->dynamic_index != -1 && state->dynamic && !write_dynamic_symbol(state, h, &sym)) {
    info->failed = true;
    return false;
  }

  if (strip) return true;
  if (input_section && (input_section->flags & SF_EXCLUDE)) return true;
  int32_t at = (int32_t)output->symbol_count;
  int written = elf_emit_symbol(state, h->root.root.string, &sym, input_section, h);
  if (written == 0) {
    info->failed = true;
    return false;
  }
  if (written == 1) {
    h->output_index = at;
  } else if (h->output_index == -2) {
    KEST_INTERNAL_ERROR();
  }
  return true;
}

namespace {

// While an input is linked, the locals read ahead for it stand in for the
// state's buffers.
struct ahead_locals_in_use {
  final_link_state *state;
  elf_sym *syms;
  kest_section **sections;
  ahead_locals_in_use(final_link_state *s, elf_ahead_input *input)
      : state(s), syms(s->local_syms), sections(s->local_sections) {
    if (input) elf_ahead_locals(input, &state->local_syms, &state->local_sections);
  }
  ~ahead_locals_in_use() {
    state->local_syms = syms;
    state->local_sections = sections;
  }
  ahead_locals_in_use(const ahead_locals_in_use &) = delete;
  ahead_locals_in_use &operator=(const ahead_locals_in_use &) = delete;
};

// A reference into a discarded section is reported or sent to the kept
// duplicate, as `action` says; the answer is the section it goes to.
kest_section *redirect_discarded_reference(link_context *ctx, uint32_t action, const char *name,
                                           kest_section *s, kest *input, kest_section *target) {
  if (action & REPORT_DISCARDED)
    ctx->callback_table->report_info(
        "%X`%s' referenced in section `%A' of %B: defined in discarded section `%A' of %B\n", name,
        s, input, target, target->owner);
  kest_section *kept = (action & USE_KEPT_SECTION) ? elf_find_kept_section(target, ctx) : nullptr;
  return kept ? kept : target;
}

// Checking a relocation waits on memory: the symbol's entry, then the
// section that defines it, usually in another input.  The relocations are
// taken in blocks; the entries of the next block and the sections of this
// one are fetched first, so that the waits overlap.  Nothing is changed.
constexpr uint32_t reloc_block = 16;

void prefetch_reloc_entries(const elf_input_link_data *data, const elf_internal_rela *relocs,
                            uint32_t begin, uint32_t end) {
  if (!data || !data->sym_hashes) return;
  for (uint32_t r = begin; r < end; r++) {
    uint32_t slot = ELF32_R_SYM(relocs[r].r_info) - data->first_global;
    if (slot < data->sym_hash_count && data->sym_hashes[slot])
      prefetch_span(data->sym_hashes[slot], sizeof(elf_link_entry));
  }
}

void prefetch_reloc_sections(const elf_input_link_data *data, kest_section *const *local_sections,
                             uint32_t locals, const elf_internal_rela *relocs, uint32_t begin,
                             uint32_t end) {
  for (uint32_t r = begin; r < end; r++) {
    uint32_t symndx = ELF32_R_SYM(relocs[r].r_info);
    const kest_section *target = nullptr;
    if (symndx < locals) {
      target = local_sections[symndx];
    } else if (data && data->sym_hashes) {
      uint32_t slot = symndx - data->first_global;
      const link_hash_entry *h = slot < data->sym_hash_count && data->sym_hashes[slot]
                                     ? &data->sym_hashes[slot]->root
                                     : nullptr;
      if (h && (h->type == LH_DEFINED || h->type == LH_DEFWEAK)) target = h->def_section;
    }
    if (target) __builtin_prefetch(&target->output_section);
  }
}

// An input of moderate size has its globals' entries fetched before its
// locals are written and their sections after, so that relocating its
// sections rarely waits for either.  Larger inputs fetch block by block.
constexpr uint32_t prefetched_globals = 2048;

const elf_input_link_data *small_link_data(const elf_file_data *tdata) {
  const auto *data = static_cast<const elf_input_link_data *>(tdata->link_data);
  if (!data || !data->sym_hashes || data->sym_hash_count > prefetched_globals) return nullptr;
  return data;
}

void prefetch_input_entries(const elf_file_data *tdata) {
  if (const elf_input_link_data *data = small_link_data(tdata))
    for (uint32_t i = 0; i < data->sym_hash_count; i++)
      if (data->sym_hashes[i]) prefetch_span(data->sym_hashes[i], sizeof(elf_link_entry));
}

void prefetch_input_targets(const elf_file_data *tdata) {
  if (const elf_input_link_data *data = small_link_data(tdata))
    for (uint32_t i = 0; i < data->sym_hash_count; i++) {
      const link_hash_entry *h = data->sym_hashes[i] ? &data->sym_hashes[i]->root : nullptr;
      if (h && (h->type == LH_DEFINED || h->type == LH_DEFWEAK) && h->def_section)
        __builtin_prefetch(&h->def_section->output_section);
    }
}

} // namespace

bool elf_input_section_is_linked(const kest_section *s) {
  if (!s->linker_mark) return false;
  if (!(s->flags & SF_CONTENTS) || (s->size == 0 && s->reloc_count == 0) ||
      (s->flags & SF_LINKER_CREATED))
    return false;
  const kest_section *os = s->output_section;
  return os && !kest_is_abs_section(os);
}

bool elf_check_reloc_targets(final_link_state *state, kest *input, kest_section *s,
                             elf_internal_rela *relocs) {
  link_context *ctx = state->ctx;
  elf_file_data *tdata = elf_tdata(input);
  const elf_shdr *symtab_hdr = &tdata->symtab_hdr;
  uint32_t locals = local_count_of(tdata);
  bool relocatable = ctx->emit_relocatable;
  kest_section *os = s->output_section;
  // Work done ahead leaves every report and every change of a symbol to
  // its turn; a changed symbol may change the sections after it too.
  bool ahead = kest_working_ahead() != nullptr;
  bool ignore = s->info_kind == SEC_INFO_STABS || s->info_kind == SEC_INFO_EH_FRAME;
  // What to do about a reference into a discarded section is asked only
  // once one turns up: most sections have none.
  uint32_t action = ignore ? 0 : UINT32_MAX;
  auto discarded_action = [&]() {
    if (action == UINT32_MAX) action = state->backend->discarded_reference_action(s);
    return action;
  };
  // Read as it is: asking elf_link_data would make it, on a worker too.
  const auto *data = static_cast<const elf_input_link_data *>(tdata->link_data);
  uint32_t count = s->reloc_count;
  prefetch_reloc_entries(data, relocs, 0, std::min(count, reloc_block));
  for (uint32_t r = 0; r < count; r++) {
    if (r % reloc_block == 0) {
      uint32_t next = r + reloc_block;
      prefetch_reloc_entries(data, relocs, std::min(next, count),
                             std::min(next + reloc_block, count));
      prefetch_reloc_sections(data, state->local_sections, locals, relocs, r,
                              std::min(next, count));
    }
    uint32_t symndx = ELF32_R_SYM(relocs[r].r_info);
    if (symndx == 0) continue;
    if (symndx >= locals) {
      elf_link_entry *h = elf_global_entry(input, symndx);
      if (!h) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08lx", (unsigned long)relocs[r].r_info);
        handler()("error: %B contains a reloc (0x%s) for section %A that references a "
                  "non-existent global symbol",
                  input, s, hex);
        return fail(KERR_BAD_VALUE);
      }
      h = elf_real_entry(h);
      const char *name = h->root.root.string;
      if ((h->elf_type == STT_RELC || h->elf_type == STT_SRELC) && !relocatable) {
        if (ahead) return kest_give_up(true);
        uint32_t value;
        uint32_t dot = relocs[r].r_offset + s->output_offset + os->address;
        if (!elf_evaluate_complex_symbol(&value, name, input, state, dot, state->local_syms, locals,
                                         h->elf_type == STT_SRELC))
          return false;
        h->root.type = LH_DEFINED;
        h->root.def_section = &kest_abs_section;
        h->root.def_value = value;
        continue;
      }
      kest_section *target =
          h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK ? h->root.def_section : nullptr;
      if (action && is_discarded(target) && discarded_action()) {
        if (ahead) return kest_give_up((action & USE_KEPT_SECTION) != 0);
        h->root.def_section = redirect_discarded_reference(ctx, action, name, s, input, target);
      }
    } else {
      elf_sym *sym = &state->local_syms[symndx];
      kest_section *target = state->local_sections[symndx];
      uint8_t type = ELF32_ST_TYPE(sym->st_info);
      if ((type == STT_RELC || type == STT_SRELC) && !relocatable) {
        if (ahead) return kest_give_up(true);
        const char *name = elf_symbol_name(input, symtab_hdr, sym, target);
        uint32_t value;
        uint32_t dot = relocs[r].r_offset + s->output_offset + os->address;
        if (!elf_evaluate_complex_symbol(&value, name, input, state, dot, state->local_syms, locals,
                                         type == STT_SRELC))
          return false;
        sym->st_shndx = ELF_SHN_ABS;
        sym->st_value = value;
        state->local_sections[symndx] = &kest_abs_section;
        continue;
      }
      if (action && is_discarded(target) && discarded_action()) {
        if (ahead) return kest_give_up((action & USE_KEPT_SECTION) != 0);
        const char *name = elf_symbol_name(input, symtab_hdr, sym, target);
        state->local_sections[symndx] =
            redirect_discarded_reference(ctx, action, name, s, input, target);
      }
    }
  }
  return true;
}

bool elf_link_input_kest(final_link_state *state, kest *input) {
  if (is_shared_input(input)) return true;
  link_context *ctx = state->ctx;
  kest *output = state->output;
  elf_file_data *tdata = elf_tdata(input);
  const elf_shdr *symtab_hdr = &tdata->symtab_hdr;
  uint32_t locals = local_count_of(tdata);
  uint32_t total = symbol_total_of(tdata);
  if (locals > total) {
    handler()("%B: symbol table's local count %u exceeds its %u symbols", input, locals, total);
    return fail(KERR_BAD_VALUE);
  }
  if (!grow_locals(state, locals ? locals : 1)) return false;
  elf_ahead_input *ahead = state->ahead ? elf_ahead_input_of(state->ahead, input) : nullptr;
  ahead_locals_in_use in_use(state, ahead);
  if (!ahead && locals && !elf_read_elf_symbols(input, symtab_hdr, locals, 0, state->local_syms))
    return false;
  prefetch_input_entries(tdata);

  for (uint32_t i = 0; i < locals; i++) {
    state->local_indexes[i] = -1;
    if (!ahead) state->local_sections[i] = elf_symbol_section(input, &state->local_syms[i]);
    const elf_sym *sym = &state->local_syms[i];
    if (i == 0 || ELF32_ST_TYPE(sym->st_info) == STT_SECTION) continue;
    const char *name = elf_symbol_name(input, symtab_hdr, sym, state->local_sections[i]);
    if (!wants_local(state, input, i, name)) continue;
    if (!write_local(state, input, i)) return false;
  }
  prefetch_input_targets(tdata);

  bool relocatable = ctx->emit_relocatable;
  for (kest_section *s = input->sections; s; s = s->next) {
    // Group sections have no link order of their own: their member lists
    // are rebuilt for the output.
    if ((s->flags & SF_GROUP) && relocatable) {
      if (!note_group(state, input, s)) return false;
      continue;
    }
    if (!elf_input_section_is_linked(s)) continue;
    kest_section *os = s->output_section;
    if (ahead && elf_ahead_done(state->ahead, ahead, s)) continue;

    uint32_t size = s->raw_size ? s->raw_size : s->size;
    uint8_t *contents = s->contents;
    if (!contents) {
      if (size > state->contents_size && !fits_in_file(input, s, size)) {
        kest_set_error(KERR_TRUNCATED);
        return false;
      }
      if (!grow(state->contents, state->contents_size, size ? size : 1)) return false;
      contents = state->contents;
      if (size && !kest_get_section_contents(input, s, contents, 0, size)) return false;
    }

    elf_internal_rela *relocs = nullptr;
    bool owned_relocs = false;
    if ((s->flags & SF_RELOC) && s->reloc_count) {
      relocs = elf_read_link_relocs(input, s, false);
      if (!relocs) return false;
      owned_relocs = relocs != elf_section_data_of(s)->relocs;
    }
    bool ok = !relocs || elf_check_reloc_targets(state, input, s, relocs);
    int result = 1;
    if (ok && state->backend->relocate_section) {
      result = state->backend->relocate_section(output, ctx, input, s, contents, relocs,
                                                state->local_syms, state->local_sections);
      if (result == 0) ok = false;
    }
    if (ok && relocs && (result == 2 || state->emit_relocs)) {
      // Records cached on the section are rewritten in a copy, so that the
      // section keeps its input offsets and symbol indexes.
      elf_internal_rela *records = relocs;
      if (!owned_relocs) {
        uint32_t capacity = state->relocs_capacity;
        ok = grow(state->relocs, capacity, s->reloc_count ? s->reloc_count : 1);
        state->relocs_capacity = capacity;
        if (ok) std::memcpy(state->relocs, relocs, (size_t)s->reloc_count * sizeof *relocs);
        records = state->relocs;
      }
      if (ok) ok = emit_input_relocs(state, input, s, records, s->reloc_count);
    }
    if (owned_relocs) std::free(relocs);
    if (!ok) return false;

    if (s->info_kind == SEC_INFO_STABS) {
      if (!(s->flags & SF_EXCLUDE) && !elf_write_stabs_section(output, ctx, s, contents))
        return false;
      continue;
    }
    if (s->info_kind == SEC_INFO_EH_FRAME && !(s->flags & SF_EXCLUDE)) {
      if (!_kest_elf_write_section_eh_frame(output, ctx, s, contents)) return false;
      continue;
    }
    if (s->info_kind == SEC_INFO_MERGE) {
      if (!(s->flags & SF_EXCLUDE) && !write_merged_section(output, s, s->section_info))
        return false;
    } else if (!(s->flags & SF_EXCLUDE) && s->size &&
               !kest_set_section_contents(output, os, contents, s->output_offset, s->size)) {
      return false;
    }
  }
  return true;
}

void elf_release_input_pages(kest *input) {
  const elf_file_data *tdata = elf_tdata(input);
  uint32_t link = tdata->symtab_hdr.sh_link;
  uint64_t keep_begin = 0, keep_end = 0;
  if (tdata->symtab_section != 0 && link != 0 && link < tdata->section_header_count) {
    const elf_shdr *names = tdata->section_headers[link];
    keep_begin = names->sh_offset;
    keep_end = keep_begin + names->sh_size;
  }
  _kest_release_input_pages(input, keep_begin, keep_end);
}

bool elf_final_link(kest *output, link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table || !is_elf_object(output)) return fail(KERR_WRONG_FORMAT);
  if (ctx->build_shared) output->file_flags |= FILE_DYNAMIC;

  final_link_state state{};
  state.ctx = ctx;
  state.output = output;
  state.backend = elf_final_backend_of(output);
  state.dynamic = table->dynamic_sections_created;
  state.emit_relocs = ctx->emit_relocatable || ctx->keep_relocs_in_output;
  kest *dynobj = table->dynobj;

  // .symtab holds at most the null symbol, the section symbols, every
  // input's locals and every global; the buffer and the string table are
  // made that large at once rather than grown (untouched room costs no
  // memory).  Most locals of an object are section symbols, which get no
  // name of their own.
  uint64_t local_total = 0;
  for (kest *input = ctx->input_files; input; input = input->next_input)
    if (is_elf_object(input) && !is_shared_input(input))
      local_total += local_count_of(elf_tdata(input));
  uint64_t globals = table->root.table.count;
  uint64_t most_symbols = 1 + (uint64_t)output->section_count + local_total + globals;
  uint64_t expected_names = globals + local_total / 8;
  state.symbol_strtab = strtab_create((uint32_t)std::min<uint64_t>(expected_names, 0x3fffffff));
  if (!state.symbol_strtab) return false;
  if (most_symbols < 0x10000000 &&
      !grow(state.symbols, state.symbol_capacity, (uint32_t)most_symbols)) {
    free_state(&state);
    return false;
  }
  if (state.dynamic && dynobj) {
    state.dynsym_section = kest_section_by_name(dynobj, ".dynsym");
    state.hash_section = kest_section_by_name(dynobj, ".hash");
    state.versym_section = kest_section_by_name(dynobj, ".kiv.version");
    if (!state.dynsym_section) _kest_report_assertion(__FILE__, __LINE__);
  }

  // Object attributes are merged, not copied.
  kest_section *attributes = nullptr;
  for (kest_section *os = output->sections; os; os = os->next) {
    if (std::strcmp(os->name, ".kiv.attributes") != 0) continue;
    for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next)
      if (lo->kind == LINK_ORDER_INDIRECT && lo->u.indirect.section)
        lo->u.indirect.section->flags &= ~SF_CONTENTS;
    uint32_t size = elf_attributes_size(output);
    if (size) {
      os->size = size;
      os->map_head.link_order_head = nullptr;
      os->map_tail.link_order_tail = nullptr;
      attributes = os;
    } else {
      os->flags |= SF_EXCLUDE;
    }
  }

  input_maxima max{};
  count_relocations(&state, &max);
  if (ctx->emit_relocatable) mark_group_members(output);
  if (table->merge_info && !ctx->emit_relocatable) elf_map_merged_symbols(&state);

  output->symbol_count = ctx->strip_mode == STRIP_ALL ? 0 : 1;
  elf_output_data *od = elf_output_of(output);
  if (!od) {
    free_state(&state);
    return false;
  }
  if (od->contents_written) KEST_INTERNAL_ERROR();
  if (!plan_file_layout(output, ctx)) {
    free_state(&state);
    return false;
  }
  define_file_header_symbol(&state);

  bool ok = true;
  for (kest_section *os = output->sections; ok && os; os = os->next) {
    if (!(os->flags & SF_RELOC)) continue;
    elf_section_data *esd = elf_section_data_of(os);
    for (elf_reloc_side *side : {&esd->rel, &esd->rela}) {
      if (!side->hdr) continue;
      uint32_t count = side->hdr->sh_size / side->hdr->sh_entsize;
      uint8_t *records =
          (uint8_t *)kest_heap_zalloc((uint64_t)(count ? count : 1) * side->hdr->sh_entsize);
      void **hashes = (void **)kest_heap_zalloc2(count ? count : 1, sizeof(void *));
      side->hdr->contents = records;
      side->hashes = hashes;
      side->count = 0;
      if (!records || !hashes || elf_assign_file_position(output, side->hdr) < 0) {
        ok = false;
        break;
      }
    }
  }

  output->symbol_count = 0;
  elf_file_data *tdata = elf_tdata(output);
  if (ok && tdata->symtab_section) {
    tdata->symtab_hdr.sh_type = SHT_SYMTAB;
    tdata->symtab_hdr.sh_entsize = ELF32_SIZEOF_SYM;
    tdata->symtab_hdr.sh_addralign = 4;
  }

  // The null symbol and one section symbol per numbered output section.
  if (ok && tdata->symtab_section && (ctx->strip_mode != STRIP_ALL || state.emit_relocs)) {
    elf_sym null_sym{};
    ok = elf_emit_symbol(&state, nullptr, &null_sym, nullptr, nullptr) == 1;
    uint32_t headers = tdata->section_header_count;
    kest_section **by_index =
        (kest_section **)kest_heap_zalloc2(headers ? headers : 1, sizeof(kest_section *));
    if (!by_index) ok = false;
    for (kest_section *os = output->sections; ok && os; os = os->next) {
      uint32_t index = section_number(os);
      if (index && index < headers) by_index[index] = os;
    }
    for (uint32_t i = 1; ok && i < headers; i++) {
      kest_section *os = by_index[i];
      if (!os) continue;
      elf_sym sym{};
      sym.st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
      sym.st_shndx = (int32_t)i;
      sym.st_value = ctx->emit_relocatable ? 0 : os->address;
      os->target_index = (int32_t)output->symbol_count;
      ok = elf_emit_symbol(&state, nullptr, &sym, nullptr, nullptr) == 1;
    }
    std::free(by_index);
    choose_index_stand_ins(&state);
  }

  if (ok) {
    ok = grow(state.contents, state.contents_size, max.contents ? max.contents : 1) &&
         grow(state.reloc_entries, state.reloc_entries_capacity, max.relocs ? max.relocs : 1);
  }

  if (ok) compute_tls_size(&state);
  for (kest_section *os = output->sections; ok && os; os = os->next)
    ok = elf_order_linked_sections(output, os);

  // Sections that need nothing of the others are relocated in parallel
  // first; the walk below then only appends what they kept aside.
  if (ok) state.ahead = elf_relocate_ahead(&state);
  for (kest *input = ctx->input_files; input; input = input->next_input)
    input->output_begun = 0;
  for (kest_section *os = output->sections; ok && os; os = os->next) {
    for (link_order *lo = os->map_head.link_order_head; ok && lo; lo = lo->next) {
      switch (lo->kind) {
      case LINK_ORDER_INDIRECT: {
        kest_section *s = lo->u.indirect.section;
        kest *input = s ? s->owner : nullptr;
        if (input && is_elf_object(input)) {
          if (!input->output_begun) {
            input->output_begun = 1;
            ok = elf_link_input_kest(&state, input);
            elf_release_input_pages(input);
          }
        } else if (s) {
          ok = copy_foreign_section(&state, os, lo);
        }
        break;
      }
      case LINK_ORDER_SECTION_RELOC:
      case LINK_ORDER_SYMBOL_RELOC:
        ok = elf_reloc_link_order(&state, os, lo);
        break;
      default:
        ok = default_link_order(output, ctx, os, lo);
        break;
      }
    }
  }

  // Forced-local globals, then the others.
  elf_outext_info info{&state, false, true};
  std::vector<link_hash_entry *> rest;
  uint32_t entries = table->root.table.count;
  if (ok) {
    rest.reserve(entries);
    ok = elf_output_local_globals(&state, &info, &rest);
  }
  uint32_t local_symbols = output->symbol_count;
  if (ok && state.dynamic && state.dynsym_section && !is_discarded(state.dynsym_section))
    ok = write_dynamic_section_symbols(&state);
  if (ok) {
    info.localsyms = false;
    if (table->root.table.count == entries) {
      size_t count = rest.size();
      for (size_t i = 0; i < count; i++) {
        prefetch_globals_ahead(&state.symbol_strtab->table, rest.data(), i, count);
        if (!elf_link_output_extsym(rest[i], &info)) break;
      }
    } else {
      // Entries were added since: walk the table as it is now.
      link_hash_traverse(&table->root, output_extsym, &info);
    }
    ok = !info.failed;
  }
  if (ok && tdata->symtab_section) {
    tdata->symtab_hdr.sh_info = local_symbols;
    ok = elf_flush_symbols(&state);
  }
  if (ok && tdata->symtab_section) {
    elf_shdr *strtab = &tdata->strtab_hdr;
    strtab->sh_type = SHT_STRTAB;
    strtab->sh_flags = 0;
    strtab->sh_addr = 0;
    strtab->sh_entsize = 0;
    strtab->sh_link = 0;
    strtab->sh_info = 0;
    strtab->sh_addralign = 1;
    strtab->sh_size = state.symbol_fill ? strtab_size(state.symbol_strtab) : 0;
    ok = elf_assign_file_position(output, strtab) >= 0;
    if (ok && state.symbol_fill)
      ok = kest_seek(output, strtab->sh_offset, SEEK_SET) == 0 &&
           strtab_emit(output, state.symbol_strtab);
  }

  // Relocation records get their final symbol indexes and go to the file.
  for (kest_section *os = output->sections; ok && os; os = os->next) {
    if (!(os->flags & SF_RELOC)) continue;
    elf_section_data *esd = elf_section_data_of(os);
    for (elf_reloc_side *side : {&esd->rel, &esd->rela}) {
      if (!side->hdr || !reloc_records(side->hdr)) continue;
      ok = elf_link_adjust_relocs(output, side->hdr, side->count, reloc_records(side->hdr),
                                  reinterpret_cast<elf_link_entry **>(side->hashes)) &&
           write_at(output, side->hdr->sh_offset, reloc_records(side->hdr),
                    (uint64_t)side->count * side->hdr->sh_entsize);
      if (!ok) break;
      side->hdr->sh_size = side->count * side->hdr->sh_entsize;
    }
    os->reloc_count = 0;
  }

  if (ok && ctx->emit_relocatable) ok = write_groups(&state);

  if (ok) ok = check_input_relocation_data(&state);
  uint32_t relative_count = 0;
  kest_section *sorted = nullptr;
  if (ok && state.dynamic && ctx->combine_dyn_relocs && dynobj)
    relative_count = elf_sort_dynamic_relocs(output, ctx, &sorted);
  if (ok && sorted && ctx->pack_relative_relocs)
    ok = elf_pack_relative_relocs(output, sorted, &relative_count) || fail(KERR_BAD_VALUE);
  if (ok && state.dynamic && dynobj)
    ok = fix_dynamic_entries(&state, dynobj, relative_count, sorted);
  if (ok && dynobj) {
    if (state.backend->finish_dynamic_sections)
      ok = state.backend->finish_dynamic_sections(output, ctx);
    if (ok && ctx->build_shared && ctx->warn_textrel && has_text_relocations(output, dynobj) &&
        ctx->callback_table && ctx->callback_table->report_info)
      ctx->callback_table->report_info("%P: warning: creating a DT_TEXTREL in a shared object.\n");
    if (ok) ok = write_linker_created(&state, dynobj);
  }

  if (ok) ok = elf_write_stabs_strings(output, ctx);
  if (ok && !ctx->emit_relocatable) ok = _kest_elf_write_section_eh_frame_hdr(output, ctx);

  if (ok && attributes) {
    uint32_t size = attributes->size;
    uint8_t *buffer = (uint8_t *)kest_heap_zalloc(size);
    ok = buffer && elf_write_attributes(output, buffer, size) &&
         kest_set_section_contents(output, attributes, buffer, 0, size);
    std::free(buffer);
  }

  free_state(&state);
  if (ok) output->file_flags |= FILE_LINKER_CREATED;
  return ok;
}

// Symbol-only stand-in objects and the retirement of their definitions.
#include "kest/stub.h"

#include <cstdlib>
#include <cstring>

#include "kest/elf-strtab.h"
#include "kest/elf.h"
#include "kest/elflink.h"

namespace {

// Section numbers of a stand-in object.
enum : uint16_t {
  STUB_TEXT = 1,
  STUB_NOTE = 2, // .note.GNU-stack: a stand-in never asks for an executable stack
  STUB_SYMTAB = 3,
  STUB_STRTAB = 4,
  STUB_SHSTRTAB = 5,
  STUB_SECTIONS = 6,
};

const char stub_section_names[] = "\0.text\0.note.GNU-stack\0.symtab\0.strtab\0.shstrtab";
constexpr uint32_t NAME_TEXT = 1, NAME_NOTE = 7, NAME_SYMTAB = 23, NAME_STRTAB = 31,
                   NAME_SHSTRTAB = 39;

uint32_t align4(uint64_t n) {
  return uint32_t((n + 3) & ~uint64_t(3));
}

struct image_writer {
  const kest_target *target;
  uint8_t *bytes;
  void put32(uint64_t offset, uint32_t value) { target->header_put32(value, bytes + offset); }
  void put16(uint64_t offset, uint16_t value) { target->header_put16(value, bytes + offset); }
  void section(uint32_t index, uint32_t name, uint32_t type, uint32_t flags, uint32_t offset,
               uint32_t size, uint32_t link, uint32_t info, uint32_t align, uint32_t entsize,
               uint32_t table) {
    uint64_t p = table + uint64_t(index) * ELF32_SIZEOF_SHDR;
    put32(p, name);
    put32(p + 4, type);
    put32(p + 8, flags);
    put32(p + 12, 0);
    put32(p + 16, offset);
    put32(p + 20, size);
    put32(p + 24, link);
    put32(p + 28, info);
    put32(p + 32, align);
    put32(p + 36, entsize);
  }
};

} // namespace

kest *kest_make_stub_object(const char *file_name, const kest *template_handle,
                            const kest_stub_symbol *symbols, uint32_t count) {
  const kest_target *target = template_handle ? template_handle->target : nullptr;
  if (!target || target->family != FAMILY_ELF || !target->format_private) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  const auto *backend = static_cast<const elf_backend *>(target->format_private);

  uint64_t names_size = 1;
  for (uint32_t i = 0; i < count; i++)
    names_size += std::strlen(symbols[i].name) + 1;
  uint64_t strtab_at = ELF32_SIZEOF_EHDR;
  uint64_t shstrtab_at = strtab_at + names_size;
  uint64_t symtab_at = align4(shstrtab_at + sizeof stub_section_names);
  uint64_t symtab_size = (uint64_t(count) + 1) * ELF32_SIZEOF_SYM;
  uint64_t headers_at = align4(symtab_at + symtab_size);
  uint64_t total = headers_at + uint64_t(STUB_SECTIONS) * ELF32_SIZEOF_SHDR;
  if (total > UINT32_MAX) {
    kest_set_error(KERR_TOO_BIG);
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(std::calloc(1, total));
  if (!bytes) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  image_writer out{target, bytes};

  static const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */, 0, 1 /* version */};
  std::memcpy(bytes, ident, sizeof ident);
  bytes[5] = target->header_byte_order == ORDER_BIG ? 2 : 1;
  bytes[7] = backend->osabi;
  out.put16(16, 1); // ET_REL
  out.put16(18, backend->machine);
  out.put32(20, 1);
  out.put32(32, uint32_t(headers_at));
  out.put16(40, ELF32_SIZEOF_EHDR);
  out.put16(46, ELF32_SIZEOF_SHDR);
  out.put16(48, STUB_SECTIONS);
  out.put16(50, STUB_SHSTRTAB);

  std::memcpy(bytes + shstrtab_at, stub_section_names, sizeof stub_section_names);
  uint64_t name_at = 1;
  for (uint32_t i = 0; i < count; i++) {
    const kest_stub_symbol &symbol = symbols[i];
    size_t length = std::strlen(symbol.name);
    std::memcpy(bytes + strtab_at + name_at, symbol.name, length);
    uint64_t p = symtab_at + (uint64_t(i) + 1) * ELF32_SIZEOF_SYM;
    bool weak = symbol.kind == STUB_WEAK_DEFINED || symbol.kind == STUB_WEAK_UNDEFINED;
    uint8_t type = symbol.kind == STUB_COMMON ? STT_OBJECT : STT_NOTYPE;
    uint16_t index = symbol.kind == STUB_COMMON ? SHN_COMMON
                     : symbol.kind == STUB_UNDEFINED || symbol.kind == STUB_WEAK_UNDEFINED
                         ? 0
                         : STUB_TEXT;
    out.put32(p, uint32_t(name_at));
    // A common's value is its alignment: the real object brings its own.
    out.put32(p + 4, symbol.kind == STUB_COMMON ? 1 : 0);
    out.put32(p + 8, symbol.kind == STUB_COMMON ? symbol.size : 0);
    bytes[p + 12] = uint8_t((weak ? STB_WEAK : STB_GLOBAL) << 4 | type);
    bytes[p + 13] = symbol.visibility & 3;
    out.put16(p + 14, index);
    name_at += length + 1;
  }

  uint32_t table = uint32_t(headers_at);
  out.section(STUB_TEXT, NAME_TEXT, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, ELF32_SIZEOF_EHDR, 0,
              0, 0, 1, 0, table);
  out.section(STUB_NOTE, NAME_NOTE, SHT_PROGBITS, 0, ELF32_SIZEOF_EHDR, 0, 0, 0, 1, 0, table);
  out.section(STUB_SYMTAB, NAME_SYMTAB, SHT_SYMTAB, 0, uint32_t(symtab_at), uint32_t(symtab_size),
              STUB_STRTAB, 1, 4, ELF32_SIZEOF_SYM, table);
  out.section(STUB_STRTAB, NAME_STRTAB, SHT_STRTAB, 0, uint32_t(strtab_at), uint32_t(names_size), 0,
              0, 1, 0, table);
  out.section(STUB_SHSTRTAB, NAME_SHSTRTAB, SHT_STRTAB, 0, uint32_t(shstrtab_at),
              sizeof stub_section_names, 0, 0, 1, 0, table);

  kest *handle = kest_open_read_memory(file_name, target->name, bytes, uint32_t(total));
  if (!handle) return nullptr;
  if (!kest_check_format(handle, FORMAT_OBJECT)) {
    kest_error error = kest_get_error();
    kest_close(handle);
    kest_set_error(error);
    return nullptr;
  }
  return handle;
}

namespace {

struct forget_state {
  link_context *ctx;
  bool (*is_stub)(const kest *file);
  bool (*keep_reference)(const char *name);
  bool any_forgotten;
};

bool forget_one(link_hash_entry *lh, void *data) {
  auto *state = static_cast<forget_state *>(data);
  kest *owner = link_hash_definition_owner(lh);
  if (!owner || !state->is_stub(owner)) return true;
  elf_link_entry *h = elf_entry(lh);
  link_hash_table *table = state->ctx->symbol_table;
  bool listed = lh->next_undef != nullptr || table->undefs_tail == lh;
  h->def_by_regular = 0;
  h->size = 0;
  h->elf_type = STT_NOTYPE;
  lh->weak_owner = nullptr;
  if (state->keep_reference(lh->root.string)) {
    lh->type = LH_UNDEFINED;
    lh->undef_owner = owner;
    if (!listed) link_add_undef(table, lh);
    return true;
  }
  lh->type = LH_NEW;
  lh->undef_owner = nullptr;
  h->ref_by_regular = 0;
  h->ref_by_regular_strong = 0;
  if (h->dynamic_index != -1) {
    elf_link_table *htab = elf_hash_table(state->ctx);
    if (htab && htab->dynstr) strtab_delref(htab->dynstr, h->dynstr_offset);
    h->dynamic_index = -1;
    h->dynstr_offset = 0;
  }
  if (listed) state->any_forgotten = true;
  return true;
}

} // namespace

bool kest_forget_stub_definitions(link_context *ctx, bool (*is_stub)(const kest *file),
                                  bool (*keep_reference)(const char *name)) {
  if (!elf_hash_table(ctx)) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  forget_state state{ctx, is_stub, keep_reference, false};
  link_hash_traverse(ctx->symbol_table, forget_one, &state);
  if (state.any_forgotten) link_repair_undef_list(ctx->symbol_table);
  return true;
}

bool kest_entry_is_exported(const link_context *ctx, link_hash_entry *entry) {
  if (!elf_hash_table(ctx) || ctx->emit_relocatable) return false;
  const elf_link_entry *h = elf_entry(entry);
  uint32_t visibility = elf_visibility(h);
  if (h->made_local || visibility == STV_HIDDEN || visibility == STV_INTERNAL) return false;
  return h->dynamic_index != -1 || ctx->export_all_dynamic || h->listed_dynamic;
}

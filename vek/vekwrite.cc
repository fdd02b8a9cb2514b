// Link orders: the statement tree, once sized, becomes one list of
// link_order records per output section; the output format's final link
// then writes exactly those.  Output sections may be split first when the
// user limits relocations or bytes per section.

#include "vek/vekwrite.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kest/kest.h"
#include "kest/linker.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "vek/vekctor.h"
#include "vek/vekexp.h"
#include "vek/veklang-prefetch.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekpipe.h"

namespace {

// Walks the sized statement tree, gives output sections their link_order records, splits sections
// that reach a limit, and then runs the target's final link. write_output drives these steps in
// that order. build_link_order picks a builder by statement kind and walks into the bodies of
// containers. Splitting needs complete order lists with final offsets, and the final link needs
// the lists as splitting leaves them. The steps share link_info, config and the global statement
// lists.
#define WRITE_INTERNAL_ERROR(function) internal_abort("vek/vekwrite", __LINE__, function)

// Callers fill in the part of the union that belongs to `kind`. Failure is reported as fatal, so
// they use the result without a check.
link_order *new_order(kest_section *section, uint32_t kind, uint32_t offset, uint32_t size) {
  link_order *order = kest_new_link_order(link_info.output_file, section);
  if (!order) report_error(vek_text("%P%F: kest_new_link_order failed\n"));
  order->kind = kind;
  order->offset = offset;
  order->size = size;
  return order;
}

// Statements contribute only to sections that will have bytes in the file
// (or thread-local loaded ones, whose size the layout needs).
bool wants_orders(const kest_section *section) {
  // A statement placed in no output section adds nothing. A section owned by anything but the
  // output file is an internal error.
  if (!section) return false;
  if (section->owner != link_info.output_file) WRITE_INTERNAL_ERROR("build_link_order");
  return (section->flags & SF_CONTENTS) ||
         ((section->flags & SF_TLS) && (section->flags & SF_LOAD));
}

// The byte order the data statements of this output use.
bool output_is_big_endian() {
  // The target's own order wins, then the configured input order, then that of the first input
  // with an open handle. With none of these the answer is big-endian.
  const kest_target *target = link_info.output_file->target;
  if (target->data_byte_order == ORDER_BIG) return true;
  if (target->data_byte_order == ORDER_LITTLE) return false;
  if (config.input_endian == ENDIAN_BIG) return true;
  if (config.input_endian == ENDIAN_LITTLE) return false;
  for (input_statement *s = file_chain.head; s; s = s->next)
    if (s->handle) return s->handle->target->data_byte_order != ORDER_LITTLE;
  return true;
}

void data_order(data_statement *data) {
  if (!wants_orders(data->out_section)) return;
  uint8_t bytes[8];
  uint32_t count = data_statement_bytes(data->type, data->value, output_is_big_endian(), bytes);
  link_order *order = new_order(data->out_section, LINK_ORDER_DATA, data->out_offset, count);
  // The order outlives this function, so the bytes move from the stack to memory allocated on the
  // output file. All eight are copied, though `count` may be smaller.
  auto *buffer = static_cast<uint8_t *>(kest_alloc(link_info.output_file, 8));
  if (!buffer) report_error(vek_text("%P%F: kest_new_link_order failed\n"));
  std::memcpy(buffer, bytes, 8);
  order->u.data.contents = buffer;
  order->u.data.size = count;
}

void reloc_order(reloc_statement *reloc) {
  if (!wants_orders(reloc->out_section)) return;
  // A relocation targets either a symbol by name or a section; the order's kind tells the final
  // link which member of `target` is set.
  bool by_name = reloc->name != nullptr;
  uint32_t size = reloc->howto ? kest_reloc_field_bytes(reloc->howto) : 0;
  link_order *order =
      new_order(reloc->out_section, by_name ? LINK_ORDER_SYMBOL_RELOC : LINK_ORDER_SECTION_RELOC,
                reloc->out_offset, size);
  auto *record =
      static_cast<link_order_reloc *>(kest_zalloc(link_info.output_file, sizeof(link_order_reloc)));
  if (!record) report_error(vek_text("%P%F: kest_new_link_order failed\n"));
  record->code = static_cast<uint32_t>(reloc->code);
  record->addend = reloc->addend_result;
  if (by_name) {
    record->target.name = reloc->name;
  } else {
    kest_section *section = reloc->section;
    // A target in an input section is rewritten against its output section, so the addend grows by
    // the input's offset there. Addend 4 with offset 0x20 becomes 0x24.
    if (section && section->owner != link_info.output_file) {
      record->addend += section->output_offset;
      section = section->output_section;
    }
    record->target.section = section;
  }
  order->u.reloc.p = record;
}

uint8_t zero_byte[1] = {0};

void padding_order(padding_statement *padding) {
  if (!wants_orders(padding->out_section)) return;
  link_order *order =
      new_order(padding->out_section, LINK_ORDER_DATA, padding->out_offset, padding->size);
  // The order's size is the gap and data.size is the pattern's length: a gap of 16 bytes with a
  // fill of 2 gives 16 and 2. The fill is not copied, so it must stay alive until the final link.
  if (padding->fill) {
    order->u.data.contents = padding->fill->bytes;
    order->u.data.size = padding->fill->size;
  } else {
    order->u.data.contents = zero_byte;
    order->u.data.size = 1;
  }
}

void input_section_order(input_section_statement *s) {
  kest_section *section = s->section;
  if (!section || (section->flags & SF_EXCLUDE) || (s->header.bits & input_section_symbols_only))
    return;
  kest_section *out = section->output_section;
  if (!wants_orders(out)) return;
  if ((section->flags & SF_NEVER_LOAD) && !(section->flags & SF_DEBUG)) {
    link_order *order = new_order(out, LINK_ORDER_DATA, section->output_offset, section->size);
    order->u.data.contents = zero_byte;
    order->u.data.size = 1;
    return;
  }
  link_order *order = new_order(out, LINK_ORDER_INDIRECT, section->output_offset, section->size);
  order->u.indirect.section = section;
}

void build_orders_of(statement *s) {
  section_prefetch prefetch(s);
  for (; s; s = s->next) {
    prefetch.step();
    build_link_order(s);
  }
}

// --- splitting -------------------------------------------------------------

bool splittable(const char *name) {
  // Names that start with .stab and end in str stay whole: .stabstr is refused, .stab is not.
  size_t n = std::strlen(name);
  if (std::strncmp(name, ".stab", 5) == 0 && n >= 3 && std::strcmp(name + n - 3, "str") == 0)
    return false;
  return std::strcmp(name, "$QZT_STRINGS$") != 0;
}

kest_section *clone_section(kest_section *section) {
  kest *output = link_info.output_file;
  std::string base(section->name);
  size_t end = base.size();
  while (end > 0 && base[end - 1] >= '0' && base[end - 1] <= '9')
    --end;
  if (end < base.size()) {
    if (end > 0 && base[end - 1] == '.') --end;
    base.erase(end);
  }
  if (output->target->family == FAMILY_COFF || output->target->family == FAMILY_ECOFF ||
      output->target->family == FAMILY_XCOFF) {
    if (std::strncmp(section->name, ".stab", 5) == 0 ||
        std::strcmp(section->name, "$QZT_SYMBOLS$") == 0)
      report_error(vek_text("%F%P: cannot create split section name for %s\n"), section->name);
    if (base.size() > 5) base.erase(5);
  }
  int32_t counter = 0;
  char *name = kest_unique_section_name(output, base.c_str(), &counter);
  kest_section *clone = name ? kest_make_section(output, stat_strdup(name)) : nullptr;
  std::free(name);
  if (!clone) report_error(vek_text("%F%P: clone section failed: %E\n"));
  clone->flags = section->flags;
  clone->address = section->address;
  clone->user_set_address = section->user_set_address;
  clone->load_address = section->load_address;
  clone->output_offset = section->output_offset;
  clone->align_power = section->align_power;
  clone->size = 0;
  clone->reloc_count = 0;
  clone->output_section = clone;
  if (!output->target->copy_section_private(output, section, output, clone))
    report_error(vek_text("%F%P: clone section failed: %E\n"));
  // The clone's name also names its start.
  link_hash_entry *h = link_hash_lookup(link_info.symbol_table, clone->name, true, true, false);
  if (!h) report_error(vek_text("%F%P: clone section failed: %E\n"));
  h->type = LH_DEFINED;
  h->def_section = clone;
  h->def_value = 0;
  return clone;
}

// Moves `cut` and everything after it from `section` into a clone.
kest_section *split_at(kest_section *section, link_order *previous, link_order *cut) {
  // `previous` must not be null, since it becomes the new tail. With the section at 0x1000, size
  // 0x300 and a cut at 0x200, the section keeps 0x200 bytes and the clone gets 0x100 at 0x1200.
  kest_section *clone = clone_section(section);
  // Saved first, because the loop below lowers cut->offset to 0.
  uint32_t at = cut->offset;
  clone->map_head.link_order_head = cut;
  clone->map_tail.link_order_tail = section->map_tail.link_order_tail;
  previous->next = nullptr;
  section->map_tail.link_order_tail = previous;
  clone->size = section->size - at;
  section->size = at;
  clone->address = section->address + at;
  clone->load_address = section->load_address + at;
  for (link_order *o = cut; o; o = o->next) {
    o->offset -= at;
    // Input sections must follow their order into the clone, or addresses worked out from
    // output_section and output_offset would still refer to the old section.
    if (o->kind == LINK_ORDER_INDIRECT && o->u.indirect.section) {
      o->u.indirect.section->output_section = clone;
      o->u.indirect.section->output_offset -= at;
    }
  }
  return clone;
}

void split_sections() {
  uint32_t reloc_limit = config.split_reloc_limit;
  uint32_t size_limit = config.split_size_limit;
  // UINT32_MAX means no limit; with both unset, the sections stay as they are.
  if (reloc_limit == UINT32_MAX && size_limit == UINT32_MAX) return;
  kest *output = link_info.output_file;
  // Clones go to the end of the section list; only the sections that
  // existed before are split.
  kest_section *last = output->last_section;
  for (kest_section *original = output->sections; original; original = original->next) {
    // `section` moves on to the newest clone after a cut, while `original` keeps the outer loop's
    // place. Cutting leaves the links after `o` intact, so the inner loop continues into the
    // clone.
    kest_section *section = original;
    uint32_t relocs = 0, lines = 0, bytes = 0;
    link_order *previous = nullptr;
    for (link_order *o = section->map_head.link_order_head; o; previous = o, o = o->next) {
      uint32_t r = 0, b = 0;
      // Relocations of input sections count when they are kept in the output. Bytes come from
      // input sections alone; data and padding orders add none.
      if (o->kind == LINK_ORDER_INDIRECT && o->u.indirect.section) {
        if (link_info.emit_relocatable) r = o->u.indirect.section->reloc_count;
        b = o->u.indirect.section->size;
      } else if (o->kind == LINK_ORDER_SECTION_RELOC || o->kind == LINK_ORDER_SYMBOL_RELOC) {
        r = 1;
      }
      // The sums are taken in 64 bits so they cannot wrap. Reaching the limit is enough: with a
      // limit of 0x100, two sections of 0x80 are cut before the second.
      bool reaches = uint64_t(relocs) + r >= reloc_limit || uint64_t(lines) >= reloc_limit ||
                     uint64_t(bytes) + b >= size_limit;
      // Without a previous order there is nothing to leave behind, so a single order above the
      // limit stays whole.
      if (previous && reaches && splittable(section->name)) {
        section = split_at(section, previous, o);
        relocs = lines = bytes = 0;
      }
      // Added after the cut, so `o` counts toward the section that now holds it.
      relocs += r;
      bytes += b;
    }
    if (original == last) break;
  }
}

} // namespace

// Encodes a data statement into `out` and returns how many bytes count; the rest are zero. An
// unknown type is an internal error.
uint32_t data_statement_bytes(int type, uint32_t value, bool big_endian, uint8_t out[8]) {
  std::memset(out, 0, 8);
  auto put32 = big_endian ? kest_putb32 : kest_putl32;
  auto put16 = big_endian ? kest_putb16 : kest_putl16;
  switch (type) {
  case QUAD:
  case SQUAD: {
    // Values have 32 bits, so the upper half of a quad is made up here: SQUAD copies the sign,
    // QUAD uses zero. SQUAD 0xfffffffe in little-endian is fe followed by seven ff bytes.
    uint32_t high = type == SQUAD && (value & 0x80000000u) ? 0xffffffffu : 0;
    put32(big_endian ? high : value, out);
    put32(big_endian ? value : high, out + 4);
    return 8;
  }
  case LONG:
    put32(value, out);
    return 4;
  case SHORT:
    put16(value, out);
    return 2;
  case BYTE:
    out[0] = static_cast<uint8_t>(value);
    return 1;
  default:
    WRITE_INTERNAL_ERROR("build_link_order");
  }
}

void build_link_order(statement *s) {
  switch (s->kind) {
  case STMT_DATA:
    data_order(stmt_as<data_statement>(s));
    break;
  case STMT_RELOC:
    reloc_order(stmt_as<reloc_statement>(s));
    break;
  case STMT_PADDING:
    padding_order(stmt_as<padding_statement>(s));
    break;
  case STMT_INPUT_SECTION:
    input_section_order(stmt_as<input_section_statement>(s));
    break;
  case STMT_OUTPUT_SECTION: {
    auto *os = stmt_as<output_section_statement>(s);
    // A negative condition drops the output section together with everything in its body.
    if (os->condition >= 0) build_orders_of(os->body.head);
    break;
  }
  case STMT_WILD:
    build_orders_of(stmt_as<wild_statement>(s)->body.head);
    break;
  case STMT_GROUP:
    build_orders_of(stmt_as<group_statement>(s)->body.head);
    break;
  case STMT_CONSTRUCTORS:
    // The constructor statements sit in one global list, and their orders are built where this
    // statement stands in the tree.
    build_orders_of(constructor_list.head);
    break;
  default:
    break;
  }
}

void write_output() {
  // Cleared so that an error seen after a failed final link was not left over from an earlier
  // phase.
  kest_set_error(KERR_NONE);
  build_orders_of(statement_list.head);
  split_sections();
  open_output_for_writing();
  kest *output = link_info.output_file;
  if (!output->target->final_link(output, &link_info)) {
    // When the target failed without recording an error, the process exits with status 1 and no
    // message from here.
    if (kest_get_error() != KERR_NONE) report_error(vek_text("%F%P: final link failed: %E\n"));
    exit_with_hooks(1);
  }
}

// Section sizing and address assignment: the sizing passes over the
// statement tree, the drivers that repeat them (data segment adjustments,
// relaxation), the assignment pass, stripping empty output sections and the
// checks made once addresses are final.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "vek/vekctor.h"
#include "vek/vekexp.h"
#include "vek/veklang-prefetch.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Turns the statement tree into addresses and sizes by carrying a running address, dot, through
// it. Sizing passes place the sections, and assignment passes then evaluate expressions against
// that placement. The drivers repeat sizing when page adjustments or relaxation move something,
// and between two passes reset_layout_state must run, because region cursors and output sizes
// build up during a pass. Sizes count octets while addresses count target bytes; this shift, which
// must be set before the first pass, converts between them.
uint32_t octets_shift;
// The two relro marks are found during sizing, when folding an assignment sets relro_mark. They
// are kept across passes, and a later pass must find the same statements again.
statement *relro_start_statement;
statement *relro_end_statement;

#define SIZE_INTERNAL_ERROR() internal_abort("vek/veklang", __LINE__, __func__)

namespace {

// With two octets to a target byte the shift is 1, so a section of 10 octets advances the address
// by 5; to_size goes the other way.
uint32_t to_addr(uint32_t size) {
  return size >> octets_shift;
}
uint32_t to_size(uint32_t addr) {
  return addr << octets_shift;
}

// `power` is the exponent: 0x1003 with power 4 gives 0x1010, and power 0 changes nothing. From 32
// on the shift would be undefined for this type, so the value is returned as it came.
uint32_t align_up(uint32_t value, uint32_t power) {
  if (power >= 32) return value;
  uint32_t mask = (uint32_t(1) << power) - 1;
  return (value + mask) & ~mask;
}

// Thread-local data without contents is a template size and takes up no addresses of its own,
// which is why the callers do not move dot past it.
bool is_tbss(const kest_section *s) {
  return (s->flags & SF_TLS) && !(s->flags & SF_CONTENTS);
}

// Sections that need no memory region and do not count as relro contents: those never loaded
// (debug sections excepted), those not allocated, and thread-local ones without load data.
bool is_ignorable(const kest_section *s) {
  return ((s->flags & SF_NEVER_LOAD) && !(s->flags & SF_DEBUG)) || !(s->flags & SF_ALLOC) ||
         ((s->flags & SF_TLS) && !(s->flags & SF_LOAD));
}

memory_region *default_region() {
  return region_lookup("*default*", false);
}

// The first declared region whose attributes suit the section.  An
// allocated section that is neither read-only nor code counts as data.
memory_region *region_for_flags(uint32_t flags) {
  // Without this added flag a plain writable section would carry nothing that a region declared
  // for data could match.
  if ((flags & (SF_ALLOC | SF_READONLY | SF_CODE)) == SF_ALLOC) flags |= SF_DATA;
  // One shared attribute is enough to qualify, but a single forbidden one rules the region out.
  for (memory_region *r = region_list; r; r = r->next)
    if ((r->flags & flags) && !(r->not_attributes & flags)) return r;
  return default_region();
}

// The default region may itself be in the list. If it is the only one there, the script declared
// no memory regions.
bool regions_declared() {
  if (!region_list) return false;
  return std::strcmp(region_list->names->name, "*default*") != 0 || region_list->next;
}

const char *region_name_of(const memory_region *r) {
  return r->names->name;
}

void region_check(output_section_statement *os, memory_region *region, expr_node *tree,
                  uint32_t base) {
  // Summed in 64 bits, as a region may reach the top of the address space: 0xFFFF0000 plus 0x10000
  // would be 0 in 32 bits.
  uint64_t end = uint64_t(region->origin) + region->length;
  bool outside =
      region->cursor < region->origin || region->cursor - region->origin > region->length;
  if (!outside || (region->cursor == end && base != 0)) return;
  // An explicit address is blamed by its value. Otherwise the region has simply filled up, which
  // is reported for the first section that does not fit; the flag also tells check_load_overlaps
  // to print the final excess.
  if (tree) {
    report_error(vek_text("%X%P: address 0x%v of %B section `%s' is not within region `%s'\n"),
                 region->cursor, link_info.output_file, os->name, region_name_of(region));
  } else if (!region->overflow_reported) {
    region->overflow_reported = true;
    report_error(vek_text("%X%P: %B section `%s' will not fit in region `%s'\n"),
                 link_info.output_file, os->name, region_name_of(region));
  }
}

// The pattern is static because padding statements keep a pointer to it for the rest of the link.
// Its layout has to agree with fill_pattern, a size followed by the bytes.
fill_pattern *zero_fill() {
  static struct {
    uint32_t size = 1;
    unsigned char bytes[1] = {0};
  } pattern;
  return reinterpret_cast<fill_pattern *>(&pattern);
}

// Padding of `size` bytes at `dot` at position `*link` of `list` (between
// `previous`, or the list head, and the statement there).  A padding
// statement of the same output section right before or right after the
// position is reused, so that later passes find it again.
padding_statement *insert_padding(stmt_list *list, statement **link, statement *previous,
                                  fill_pattern *fill, uint32_t size, kest_section *out,
                                  uint32_t dot) {
  padding_statement *pad = nullptr;
  // Padding in front of an input section is found as `previous`, and padding behind an assignment
  // as `*link`. Without this reuse each pass would add another statement to the tree.
  if (previous && previous->kind == STMT_PADDING &&
      stmt_as<padding_statement>(previous)->out_section == out) {
    pad = stmt_as<padding_statement>(previous);
  } else if (*link && (*link)->kind == STMT_PADDING &&
             stmt_as<padding_statement>(*link)->out_section == out) {
    pad = stmt_as<padding_statement>(*link);
  } else {
    pad = static_cast<padding_statement *>(stat_alloc(sizeof(padding_statement)));
    pad->header.kind = STMT_PADDING;
    pad->header.next = *link;
    // When the position is the end of the list, the tail must move on to the new statement, or a
    // later append would overwrite the link to it.
    if (list->tail == link) list->tail = &pad->header.next;
    *link = &pad->header;
    pad->out_section = out;
    pad->fill = fill ? fill : zero_fill();
  }
  pad->out_offset = dot - out->address;
  pad->size = size;
  // The output section grows here for gaps left by assignments. The input section case computes
  // the size afresh from dot right afterwards, so its padding is not counted twice.
  out->size += size;
  return pad;
}

uint32_t data_size(int type) {
  switch (type) {
  case QUAD:
  case SQUAD:
    return 8;
  case LONG:
    return 4;
  case SHORT:
    return 2;
  case BYTE:
    return 1;
  // The callers take 0 as an unknown type and abort.
  default:
    return 0;
  }
}

// An assignment to "." moves the location and defines nothing. One to a name does, and
// strip_empty_output_sections must then keep the statement alive even if its section is empty.
bool is_symbol_assignment(const expr_node *exp) {
  if (exp->kind != EXPR_ASSIGN && exp->kind != EXPR_PROVIDED) return false;
  return std::strcmp(exp->assign.target, ".") != 0;
}

// Places one output section: its start address, then its body, then its load address, then the
// region cursor for whatever follows. The result is the address after the section.
uint32_t size_output_section(output_section_statement *os, uint32_t dot, bool *relax_flag,
                             bool check_regions) {
  // In the marking pass most sections have no final place yet, so unresolved addresses and missing
  // regions are not reported.
  bool marking = expr_eval.stage == EVAL_MARK;
  if (os->address_exp) {
    os->address_done = false;
    fold_expr(os->address_exp, &kest_abs_section, &dot);
    if (expr_eval.result.valid) {
      // The result of an expression may be relative to a section, and dot needs the absolute
      // address.
      dot = expr_eval.result.value +
            (expr_eval.result.section ? expr_eval.result.section->address : 0);
    } else if (!marking) {
      script_line = unsigned(os->address_exp->line);
      report_error(vek_text("%F%S: non constant or forward reference address expression for "
                            "section %s\n"),
                   os->name);
    }
  }
  kest_section *out = os->out_section;
  // Nothing is placed, yet an explicit address has already moved dot and stays in effect.
  if (!out) return dot;

  bool absolute = kest_is_abs_section(out);
  uint32_t newdot = dot;
  if (absolute) {
    if (out->address != 0) SIZE_INTERNAL_ERROR();
  } else {
    int align;
    if (!os->address_exp) {
      // A section that fell back to the default region is matched again in each pass. A region
      // chosen by the script or found earlier is kept.
      if (!os->region || ((out->flags & (SF_ALLOC | SF_LOAD)) && os->region == default_region())) {
        os->region = region_for_flags(out->flags);
        if (!os->dropped && !is_ignorable(out) && check_regions && !link_info.emit_relocatable &&
            os->region == default_region() && regions_declared() && !marking) {
          if (config.check_overlaps != 0)
            report_error(
                vek_text("%P%F: error: no memory region specified for loadable section `%s'\n"),
                os->name);
          else
            report_error(
                vek_text("%P: warning: no memory region specified for loadable section `%s'\n"),
                os->name);
        }
      }
      // Without an explicit address the section starts at its region's cursor and not at the
      // incoming dot, so sections in different regions do not push each other along.
      newdot = os->region->cursor;
      align = int(out->align_power);
    } else {
      // An explicit address is adjusted only by an alignment written in the script, where -1 means
      // none; the alignment of the contents does not move it.
      align = os->alignment;
    }
    if (align > 0) {
      // With the cursor at 0x1004 and alignment power 3 the section starts at 0x1008, a change of
      // 4 bytes. It is reported if asked for or if the script had fixed the address.
      uint32_t aligned = align_up(newdot, uint32_t(align));
      if (aligned != newdot && (config.warn_on_section_align || os->address_exp) && !marking)
        report_error(vek_text("%P: warning: changing start of section %s by %lu bytes\n"), os->name,
                     uint64_t(aligned - newdot));
      newdot = aligned;
    }
    // The load address starts out equal to the run address and stays so unless a rule further down
    // replaces it.
    out->address = out->load_address = newdot;
    out->user_set_address = 1;
    out->output_offset = 0;
  }

  dot = lang_size_sections_1(&os->body, os, os->fill, newdot, relax_flag, check_regions);
  os->address_done = true;

  if (absolute || os->dropped) {
    if (out->size != 0) SIZE_INTERNAL_ERROR();
  } else {
    // Back to the start of the section. The end is worked out below from the size, so that
    // thread-local sections without contents can leave dot where it was.
    dot = out->address;
  }

  // The load address.
  memory_region *region = os->region ? os->region : default_region();
  // The load address is taken from the first that applies: an explicit expression, the cursor of a
  // load region, or the distance between load and run address of the section before it in the
  // region.
  if (os->load_address_exp) {
    out->load_address = eval_absolute_integer(os->load_address_exp, 0, "load base");
  } else if (os->load_region) {
    uint32_t lma = os->load_region->cursor;
    if (os->alignment != -1) lma = align_up(lma, uint32_t(os->alignment));
    out->load_address = lma;
  } else if (region->last_section && (out->flags & SF_ALLOC)) {
    kest_section *last = region->last_section->out_section;
    // Dot went back and the section fits entirely below the previous one. Keeping the old distance
    // would make little sense there, so the load address stays equal to the run address.
    if (dot < last->address && out->size != 0 && dot + to_addr(out->size) <= last->address) {
      if (last->load_address != last->address)
        report_error(vek_text("%P: warning: dot moved backwards before `%s'\n"), os->name);
    } else {
      // If the previous section runs at 0x2000 and loads at 0x8000, one that runs at 0x2100 loads
      // at 0x8100. Overlay sections share run addresses, so they are stored one after the other
      // behind the previous one instead.
      uint32_t lma = os->sectype == SECTYPE_OVERLAY ? last->load_address + to_addr(last->size)
                                                    : dot + last->load_address - last->address;
      if (os->alignment != -1) lma = align_up(lma, uint32_t(os->alignment));
      out->load_address = lma;
    }
  }
  os->load_address_done = true;

  if (absolute || os->dropped) return dot;

  // Chooses the section from which the next one derives its load address. Empty sections that lie
  // behind the current one are passed over, as are those with a load region, whose distance is a
  // matter of their own.
  if ((out->flags & SF_ALLOC) && !is_tbss(out) &&
      (out->size != 0 || (!region->last_section && out->load_address != out->address) ||
       (region->last_section && dot >= region->last_section->out_section->address)) &&
      !os->load_region && !link_info.emit_relocatable)
    region->last_section = os;

  if (!is_tbss(out) || link_info.emit_relocatable) dot += to_addr(out->size);

  if (os->dot_after_exp) fold_expr(os->dot_after_exp, &kest_abs_section, &dot);

  // Sections that are neither allocated nor loaded must not use up room in the region.
  if (os->region && (out->flags & (SF_ALLOC | SF_LOAD))) {
    os->region->cursor = dot;
    if (check_regions) region_check(os, os->region, os->address_exp, out->address);
    if (os->load_region && os->load_region != os->region && (out->flags & SF_LOAD)) {
      // The load region fills by the section's size alone, independently of where dot went in the
      // run region.
      os->load_region->cursor = out->load_address + to_addr(out->size);
      if (check_regions) region_check(os, os->load_region, nullptr, out->load_address);
    }
  }
  return dot;
}

} // namespace

void set_octets_shift(uint32_t octets_per_byte) {
  if (octets_per_byte == 0 || (octets_per_byte & (octets_per_byte - 1))) SIZE_INTERNAL_ERROR();
  octets_shift = kest_log2(octets_per_byte);
}

uint32_t lang_size_sections_1(stmt_list *list, output_section_statement *os, fill_pattern *fill,
                              uint32_t dot, bool *relax_flag, bool check_regions) {
  statement *previous = nullptr;
  section_prefetch prefetch(list->head);
  for (statement **link = &list->head; *link;) {
    statement *s = *link;
    prefetch.step();
    statement *resume_after = s;
    switch (s->kind) {
    case STMT_OUTPUT_SECTION: {
      auto *sub = stmt_as<output_section_statement>(s);
      if (sub->condition < 0) break;
      dot = size_output_section(sub, dot, relax_flag, check_regions);
      break;
    }
    case STMT_ASSIGNMENT: {
      auto *a = stmt_as<assignment_statement>(s);
      data_segment_record &ds = expr_eval.data_segment;
      ds.relro_mark = 0;
      uint32_t newdot = dot;
      fold_expr(a->exp, os->out_section, &newdot);
      if (ds.relro_mark == 1) {
        if (relro_start_statement && relro_start_statement != s) SIZE_INTERNAL_ERROR();
        relro_start_statement = s;
      } else if (ds.relro_mark == 2) {
        if (relro_end_statement && relro_end_statement != s) SIZE_INTERNAL_ERROR();
        relro_end_statement = s;
      }
      ds.relro_mark = 0;
      if (is_symbol_assignment(a->exp)) os->has_relative_symbol = true;
      if (!os->dropped) {
        if (os == abs_output_section) {
          default_region()->cursor = newdot;
        } else if (newdot != dot && os->out_section) {
          padding_statement *pad =
              insert_padding(list, &s->next, s, fill, to_size(newdot - dot), os->out_section, dot);
          resume_after = &pad->header;
          if (os->sectype != SECTYPE_NOALLOC) os->out_section->flags |= SF_ALLOC;
        }
        dot = newdot;
      }
      break;
    }
    case STMT_INPUT_SECTION: {
      kest_section *i = stmt_as<input_section_statement>(s)->section;
      kest_section *out = os->out_section;
      if (relax_flag && i->owner) {
        bool again = false;
        if (!i->owner->target->relax_section(i->owner, i, &link_info, &again))
          report_error(vek_text("%P%F: can't relax section: %E\n"));
        if (again) *relax_flag = true;
      }
      if ((s->bits & input_section_symbols_only) || (i->flags & SF_EXCLUDE)) {
        i->output_offset = i->address - out->address;
        break;
      }
      if (os->input_alignment != -1) i->align_power = uint32_t(os->input_alignment);
      if (out->align_power < i->align_power) out->align_power = i->align_power;
      uint32_t needed = align_up(dot, i->align_power) - dot;
      if (needed) {
        // The padding goes before the section; the section is sized next.
        insert_padding(list, link, previous, fill, to_size(needed), out, dot);
        dot += needed;
      }
      i->output_offset = dot - out->address;
      dot += to_addr(i->size);
      out->size = to_size(dot - out->address);
      break;
    }
    case STMT_PADDING: {
      auto *pad = stmt_as<padding_statement>(s);
      pad->size = 0;
      pad->out_offset = dot - (os->out_section ? os->out_section->address : 0);
      break;
    }
    case STMT_DATA: {
      auto *d = stmt_as<data_statement>(s);
      kest_section *out = os->out_section;
      d->out_offset = dot - out->address;
      d->out_section = out;
      uint32_t here = dot;
      fold_expr(d->exp, &kest_abs_section, &here);
      uint32_t size = data_size(d->type);
      if (!size) SIZE_INTERNAL_ERROR();
      if (size < to_size(1)) size = to_size(1);
      dot += to_addr(size);
      out->size += size;
      break;
    }
    case STMT_RELOC: {
      auto *r = stmt_as<reloc_statement>(s);
      kest_section *out = os->out_section;
      r->out_offset = dot - out->address;
      r->out_section = out;
      uint32_t size = kest_reloc_field_bytes(r->howto);
      dot += to_addr(size);
      out->size += size;
      break;
    }
    case STMT_OBJECT_SYMBOLS:
      link_info.object_symbols_section = os->out_section;
      break;
    case STMT_FILL: {
      auto *f = stmt_as<fill_statement>(s);
      f->out_section = os->out_section;
      fill = f->fill;
      break;
    }
    case STMT_WILD:
      dot = lang_size_sections_1(&stmt_as<wild_statement>(s)->body, os, fill, dot, relax_flag,
                                 check_regions);
      break;
    case STMT_GROUP:
      dot = lang_size_sections_1(&stmt_as<group_statement>(s)->body, os, fill, dot, relax_flag,
                                 check_regions);
      break;
    case STMT_CONSTRUCTORS:
      dot = lang_size_sections_1(&constructor_list, os, fill, dot, relax_flag, check_regions);
      break;
    case STMT_INPUT:
    case STMT_ADDRESS:
    case STMT_TARGET:
    case STMT_OUTPUT:
    case STMT_INSERT:
      break;
    default:
      SIZE_INTERNAL_ERROR();
    }
    previous = resume_after;
    link = &resume_after->next;
  }
  return dot;
}

uint32_t lang_do_assignments_1(stmt_list *list, output_section_statement *os, uint32_t dot) {
  section_prefetch prefetch(list->head);
  for (statement *s = list->head; s; s = s->next) {
    prefetch.step();
    switch (s->kind) {
    case STMT_OUTPUT_SECTION: {
      auto *sub = stmt_as<output_section_statement>(s);
      kest_section *out = sub->out_section;
      if (!out || sub->dropped || sub->condition < 0) break;
      dot = out->address;
      lang_do_assignments_1(&sub->body, sub, dot);
      if (!is_tbss(out) || link_info.emit_relocatable) dot += to_addr(out->size);
      if (sub->dot_after_exp) fold_expr(sub->dot_after_exp, &kest_abs_section, &dot);
      break;
    }
    case STMT_ASSIGNMENT:
      fold_expr(stmt_as<assignment_statement>(s)->exp, os->out_section, &dot);
      break;
    case STMT_WILD:
      dot = lang_do_assignments_1(&stmt_as<wild_statement>(s)->body, os, dot);
      break;
    case STMT_GROUP:
      dot = lang_do_assignments_1(&stmt_as<group_statement>(s)->body, os, dot);
      break;
    case STMT_CONSTRUCTORS:
      dot = lang_do_assignments_1(&constructor_list, os, dot);
      break;
    case STMT_INPUT_SECTION: {
      kest_section *i = stmt_as<input_section_statement>(s)->section;
      if (!(i->flags & SF_EXCLUDE)) dot += to_addr(i->size);
      break;
    }
    case STMT_PADDING:
      dot += to_addr(stmt_as<padding_statement>(s)->size);
      break;
    case STMT_DATA: {
      auto *d = stmt_as<data_statement>(s);
      uint32_t here = dot;
      fold_expr(d->exp, &kest_abs_section, &here);
      if (!expr_eval.result.valid) report_error(vek_text("%F%P: invalid data statement\n"));
      d->value = expr_eval.result.value +
                 (expr_eval.result.section ? expr_eval.result.section->address : 0);
      uint32_t size = data_size(d->type);
      if (!size) SIZE_INTERNAL_ERROR();
      if (size < to_size(1)) size = to_size(1);
      dot += to_addr(size);
      break;
    }
    case STMT_RELOC: {
      auto *r = stmt_as<reloc_statement>(s);
      uint32_t here = dot;
      fold_expr(r->addend, &kest_abs_section, &here);
      if (!expr_eval.result.valid) report_error(vek_text("%F%P: invalid reloc statement\n"));
      r->addend_result = expr_eval.result.value;
      dot += to_addr(kest_reloc_field_bytes(r->howto));
      break;
    }
    default:
      if (s->kind > STMT_CONSTRUCTORS) SIZE_INTERNAL_ERROR();
      break;
    }
  }
  return dot;
}

void size_pass(bool *relax_flag, bool check_regions) {
  ++pass_counter;
  lang_size_sections_1(&statement_list, abs_output_section, nullptr, 0, relax_flag, check_regions);
}

void assignment_pass() {
  expr_eval.stage = EVAL_FINAL;
  ++pass_counter;
  lang_do_assignments_1(&statement_list, abs_output_section, 0);
}

// Needed exactly once between two sizing passes. The old size moves to raw_size, where
// strip_empty_output_sections looks for it; a second call in a row would overwrite it with 0.
void reset_layout_state() {
  for (memory_region *r = region_list; r; r = r->next) {
    r->cursor = r->origin;
    r->last_section = nullptr;
  }
  for (output_section_statement *os = output_section_list; os; os = os->next)
    os->address_done = os->load_address_done = false;
  if (link_info.output_file)
    for (kest_section *s = link_info.output_file->sections; s; s = s->next) {
      s->raw_size = s->size;
      s->size = 0;
    }
}

// Sizes once to learn where the data segment lies, then shifts its base and sizes again if that
// lines up the end of the relro range or saves a page.
void sizing_driver(bool *relax_flag, bool check_regions) {
  data_segment_record &ds = expr_eval.data_segment;
  expr_eval.stage = EVAL_SIZE;
  ds.state = DSEG_NONE;
  size_pass(relax_flag, check_regions);
  uint32_t old_base = ds.base;
  // If the script declared no page size, 1 makes the masks below 0 and the adjustments leave
  // everything in place.
  uint32_t page = ds.common_page ? ds.common_page : 1;

  if (ds.state == DSEG_ENDED && link_info.make_relro && ds.protected_end) {
    ds.state = DSEG_RELRO_ADJUST;
    // Raises the base by what the relro end lacks to a page boundary. With 0x1000 pages and an end
    // at 0x12340 that is 0xCC0, which brings the end to 0x13000.
    ds.base += (0u - ds.protected_end) & (page - 1);
    uint32_t expected_end = uint32_t((uint64_t(ds.protected_end) + page - 1) & ~uint64_t(page - 1));
    uint32_t max_page = ds.max_page ? ds.max_page : 1;
    uint64_t lowest = (uint64_t(ds.lowest_base) + max_page - 1) & ~uint64_t(max_page - 1);
    // The shift may have carried the base more than one maximum page above the lowest it could be.
    // Going back by a whole maximum page keeps its position within the page.
    if (lowest + max_page < ds.base) {
      ds.base -= max_page;
      expected_end -= max_page;
    }
    reset_layout_state();
    size_pass(relax_flag, check_regions);
    if (ds.protected_end > expected_end && link_info.output_file) {
      // A relro section's alignment pushed the end past the page: move the
      // start down by that alignment instead.
      uint32_t max_power = 0;
      for (kest_section *s = link_info.output_file->sections; s; s = s->next)
        if (s->address >= ds.base && s->address < ds.protected_end && s->align_power > max_power)
          max_power = s->align_power;
      if (max_power < 32 && (uint64_t(1) << max_power) < page) {
        uint32_t step = uint32_t(1) << max_power;
        // Compared in signed 64 bits so that the subtraction cannot wrap. If the step would lead
        // below the base of the first pass, the base goes up by a page less the step, which is the
        // same position within a page.
        if (int64_t(ds.base) - step < int64_t(old_base))
          ds.base += page - step;
        else
          ds.base -= step;
        reset_layout_state();
        size_pass(relax_flag, check_regions);
      }
    }
    link_info.relro_begin_addr = ds.base;
    link_info.relro_end_addr = ds.protected_end;
  } else if (ds.state == DSEG_ENDED) {
    // Page saving: when the first and last partial pages together fit in
    // one page, shifting the segment saves a page.
    uint32_t first = (0u - ds.base) & (page - 1);
    uint32_t last = ds.segment_end & (page - 1);
    if (first && last && (ds.base & ~(page - 1)) != (ds.segment_end & ~(page - 1)) &&
        first + last <= page) {
      ds.state = DSEG_ADJUST;
      reset_layout_state();
      size_pass(relax_flag, check_regions);
    }
  }
  expr_eval.stage = EVAL_FINAL;
}

void relaxation_loop(bool need_layout) {
  // Here 0 stands for relaxation being on, in agreement with the argument run_link_layout passes
  // to sizing_driver.
  bool enabled = config.relax_state == 0;
  if (enabled) {
    int passes = link_info.relax_pass_count > 0 ? link_info.relax_pass_count : 1;
    for (link_info.relax_pass_now = 0; link_info.relax_pass_now < passes;
         ++link_info.relax_pass_now) {
      bool again;
      do {
        // A round that shrinks a section can bring further targets into range, so rounds repeat
        // until none reports a change. The loop ends only because relaxation eventually stops
        // asking for more.
        again = false;
        // Relaxation judges distances by symbol values, so these must first match the addresses of
        // the round before.
        assignment_pass();
        reset_layout_state();
        sizing_driver(&again, false);
      } while (again);
    }
  }
  if (enabled || need_layout) {
    // One more sizing without relaxing, now with region checks, since the sizes are final and a
    // region that seemed full before may fit by now.
    assignment_pass();
    reset_layout_state();
    sizing_driver(nullptr, true);
  }
}

void strip_empty_output_sections() {
  // A marking pass finds out which sections would have contents. If the stage is already
  // EVAL_MARK, the sizes in raw_size are taken from the pass made earlier.
  if (expr_eval.stage != EVAL_MARK) {
    expr_eval.stage = EVAL_MARK;
    expr_eval.data_segment.state = DSEG_NONE;
    size_pass(nullptr, false);
    reset_layout_state();
  }
  kest *output = link_info.output_file;
  for (output_section_statement *os = output_section_list; os; os = os->next) {
    kest_section *out = os->out_section;
    if (os->condition < 0 || !out || kest_is_abs_section(out)) continue;
    // Tests raw_size because the reset has moved the measured size there and left size at 0.
    bool exclude = out->raw_size == 0 && !(out->flags & SF_KEEP) && !(out->flags & SF_EXCLUDE) &&
                   out->owner == output;
    if (exclude)
      for (kest_section *s = out->map_head.map_section_head; s; s = map_list_next(s))
        if ((s->flags & SF_LINKER_CREATED) && !(s->flags & SF_EXCLUDE)) {
          exclude = false;
          break;
        }
    // The fields become the link-order list from here on.
    out->map_head.map_section_head = nullptr;
    out->map_tail.map_section_tail = nullptr;
    if (!exclude) continue;
    // A statement that defines symbols or moves dot after its section must still be evaluated, so
    // it is not dropped even though its output section leaves the list.
    if (!os->has_relative_symbol && !os->dot_after_exp) os->dropped = true;
    out->flags |= SF_EXCLUDE;
    if (out->prev)
      out->prev->next = out->next;
    else
      output->sections = out->next;
    if (out->next)
      out->next->prev = out->prev;
    else
      output->last_section = out->prev;
    // The section's own links are cleared so that nothing walks from it into the list. The
    // statement still points to it, which lets its body be evaluated.
    out->next = out->prev = nullptr;
    output->section_count--;
  }
  map_lists_closed = true;
}

namespace {

// Looks for contents between the two marks. `inside` and `done` are shared by all levels of the
// recursion, because the marks and the sections between them may lie in different lists.
bool relro_section_between(stmt_list *list, statement *from, bool *inside, bool *done) {
  for (statement *s = list->head; s && !*done; s = s->next) {
    if (s == from) *inside = true;
    if (s == relro_end_statement) {
      *done = true;
      return false;
    }
    switch (s->kind) {
    case STMT_OUTPUT_SECTION:
      if (relro_section_between(&stmt_as<output_section_statement>(s)->body, from, inside, done))
        return true;
      break;
    case STMT_WILD:
      if (relro_section_between(&stmt_as<wild_statement>(s)->body, from, inside, done)) return true;
      break;
    case STMT_GROUP:
      if (relro_section_between(&stmt_as<group_statement>(s)->body, from, inside, done))
        return true;
      break;
    case STMT_INPUT_SECTION: {
      if (!*inside) break;
      kest_section *i = stmt_as<input_section_statement>(s)->section;
      kest_section *out = i->output_section;
      // A section counts only if it ends up in the output with a nonzero size and takes memory
      // there. The first one found settles the question.
      if (out && out->owner == link_info.output_file && !(out->flags & SF_EXCLUDE) &&
          !(i->flags & SF_EXCLUDE) && !is_ignorable(i) && i->size != 0)
        return true;
      break;
    }
    default:
      break;
    }
  }
  return false;
}

} // namespace

void check_relro_range() {
  // Without a start mark there is no range to judge, and make_relro stays as it was. With one, an
  // empty range turns it off, so that no adjustment is made for nothing.
  if (!relro_start_statement) return;
  bool inside = false, done = false;
  if (!relro_section_between(&statement_list, relro_start_statement, &inside, &done))
    link_info.make_relro = 0;
}

void set_startof_symbols() {
  kest *output = link_info.output_file;
  if (!output || !link_info.symbol_table) return;
  std::vector<char> name;
  // In a position-independent output a section's start is a place that
  // moves with the load address; its size is a number.
  auto define = [&](const char *prefix, kest_section *s, uint32_t value, kest_section *relative) {
    size_t pl = std::strlen(prefix), nl = std::strlen(s->name);
    name.assign(prefix, prefix + pl);
    name.insert(name.end(), s->name, s->name + nl);
    name.push_back('\0');
    link_hash_entry *h = link_hash_lookup(link_info.symbol_table, name.data(), false, false, true);
    if (h && (h->type == LH_UNDEFINED || h->type == LH_UNDEFWEAK)) {
      h->type = LH_DEFINED;
      h->def_value = relative ? value - relative->address : value;
      h->def_section = relative ? relative : &kest_abs_section;
    }
  };
  bool moves = link_info.build_shared != 0;
  for (kest_section *s = output->sections; s; s = s->next) {
    define(".startof.", s, s->address, moves && (s->flags & SF_ALLOC) ? s : nullptr);
    define(".sizeof.", s, to_addr(s->size), nullptr);
  }
}

void check_load_overlaps() {
  kest *output = link_info.output_file;
  if (output) {
    std::vector<kest_section *> loaded;
    for (kest_section *s = output->sections; s; s = s->next) {
      bool never_load = (s->flags & SF_NEVER_LOAD) && !(s->flags & SF_DEBUG);
      if ((s->flags & SF_ALLOC) && (s->flags & SF_LOAD) && s->size != 0 && !never_load)
        loaded.push_back(s);
    }
    std::stable_sort(loaded.begin(), loaded.end(), [](kest_section *a, kest_section *b) {
      // Sections with the same load address are ordered by id, which keeps the order of the
      // messages the same from run to run.
      if (a->load_address != b->load_address) return a->load_address < b->load_address;
      return a->id < b->id;
    });
    for (size_t k = 1; k < loaded.size(); ++k) {
      kest_section *p = loaded[k - 1], *n = loaded[k];
      // Ends are inclusive, so a section of 0x100 bytes at 0x1000 ends at 0x10FF. Empty sections
      // were left out above, or their end would lie before their start.
      uint32_t ps = p->load_address, pe = ps + to_addr(p->size) - 1;
      uint32_t ns = n->load_address, ne = ns + to_addr(n->size) - 1;
      // The second test catches a section that runs past the top of the address space, where the
      // end wraps round and becomes smaller than the start.
      if (ns <= pe || pe < ps)
        report_error(vek_text("%X%P: section %s loaded at [%V,%V] overlaps section %s loaded at "
                              "[%V,%V]\n"),
                     n->name, ns, ne, p->name, ps, pe);
    }
  }
  // Prints how far the cursor ended up past the region. With origin 0x1000, length 0x100 and
  // cursor 0x1120 the excess is 0x20, that is 32 bytes.
  for (memory_region *r = region_list; r; r = r->next)
    if (r->overflow_reported)
      report_error(vek_text("%X%P: region `%s' overflowed by %ld bytes\n"), region_name_of(r),
                   int64_t(r->cursor) - (int64_t(r->origin) + int64_t(r->length)));
}

// ELF output layout and writing: section headers from output sections, header
// numbering, the segment map, file positions and the bytes of the headers.
#include "kest/elf-write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "kest/elf-property.h"
#include "kest/linker.h"
#include "kest/linkinfo.h"

namespace {

// Back-end steps of the output layout.  The i386 back end adds no program
// headers and changes neither headers nor the segment map, so every target
// answers the empty record; a back end that needs them adds its own here.
struct output_hooks {
  // A back end leaves a pointer null for a step it does not need, and the callers test for that.
  // The result here is the number of extra table entries; a negative one is treated as an internal
  // error.
  int (*additional_program_headers)(kest *output, link_context *link);
  // Runs after trimming and before the table size is taken from segment_count, so a hook that adds
  // or drops plans has to keep that count equal to the length of the list. place_segments sizes
  // its array by the count but walks the list.
  bool (*modify_segment_map)(kest *output, link_context *link);
  // Runs when all offsets, addresses and sizes of the program headers have been filled in, and
  // before the table's position and length go into the ELF header.
  bool (*modify_program_headers)(kest *output, link_context *link);
  // Sees a header whose type, flags and entry size are already derived; its failure ends the
  // layout.
  bool (*section_header_hook)(kest *output, elf_shdr *hdr, kest_section *section);
};
constexpr output_hooks no_output_hooks = {nullptr, nullptr, nullptr, nullptr};
const output_hooks *hooks_of(const kest *) {
  return &no_output_hooks;
}

// Marks phdr_bytes as not yet computed. Zero cannot serve, because it is the true size for a
// relocatable output.
constexpr uint32_t UNKNOWN_SIZE = 0xffffffff;
constexpr uint32_t ELF32_FILE_ALIGN = 4;

kest_error_handler_fn handler() {
  return kest_get_error_handler();
}

bool fail(kest_error code) {
  kest_set_error(code);
  return false;
}

// Powers of 31 and above all answer 0x80000000, since a larger shift of a 32-bit one would be
// undefined. A power of 4 answers 16.
uint32_t section_alignment(const kest_section *section) {
  return section->align_power >= 31 ? 0x80000000u : 1u << section->align_power;
}

// Offsets up to `align` (not necessarily a power of two; 0 and 1 mean none).
int64_t align_up(int64_t offset, uint64_t align) {
  // A remainder is used instead of a bit mask so that any alignment works: offset 10 with
  // alignment 4 leaves 2 and becomes 12. Offsets must not be negative, as the remainder would then
  // be negative too.
  if (align <= 1) return offset;
  int64_t rest = offset % (int64_t)align;
  return rest ? offset + ((int64_t)align - rest) : offset;
}

// The smallest offset at or after `offset` that is congruent to `address`
// modulo `align`.
int64_t congruent_offset(int64_t offset, uint64_t address, uint64_t align) {
  // With offset 0x1234, address 0x8049100 and alignment 0x1000, `want` is 0x100 and `have` is
  // 0x234, so 0xecc is added and the answer is 0x2100. Adding `align` before the subtraction keeps
  // the unsigned difference from wrapping.
  if (align <= 1) return offset;
  uint64_t want = address % align;
  uint64_t have = (uint64_t)offset % align;
  return offset + (int64_t)((want + align - have) % align);
}

bool is_elf_output(const kest *output) {
  return output && output->target && output->target->family == FAMILY_ELF &&
         output->format == FORMAT_OBJECT && output->format_data;
}

// The section must already have its ELF data; make_section_header attaches it to each output
// section at the start of the layout.
elf_shdr *own_header(kest_section *section) {
  return &elf_section_data_of(section)->this_hdr;
}

// Outputs that get program headers: executables and shared objects.
bool has_program_headers(const kest *output, const link_context *link) {
  // During a link the link's own setting decides, because the file flags may not have been set
  // yet; plan_file_layout sets them from the link.
  if (link) return !link->emit_relocatable;
  return (output->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC)) != 0;
}

bool is_demand_paged(const kest *output) {
  return (output->file_flags & FILE_DEMAND_PAGED) != 0;
}

// The link's -z max-page-size wins over the target's page size.
uint32_t max_page_size(const kest *output, const link_context *link) {
  uint32_t size =
      link && link->max_page_size ? link->max_page_size : elf_backend_of(output)->max_page_size;
  return size ? size : 1;
}

bool is_loaded(const kest_section *section) {
  return (section->flags & SF_LOAD) != 0;
}

bool is_note(const kest_section *section) {
  return std::strncmp(section->name, ".note", 5) == 0;
}

kest_section *loaded_section_named(kest *output, const char *name) {
  kest_section *section = kest_section_by_name(output, name);
  return section && is_loaded(section) ? section : nullptr;
}

// The output section of the .eh_frame_hdr the link made, when it is loaded.
kest_section *eh_frame_hdr_output(kest *output, const elf_output_data *od) {
  // The recorded section may be an input section of the link, so it is followed to its output
  // section. The owner test then turns away one that did not end up in this output.
  kest_section *section = od->eh_frame_hdr;
  if (!section) return nullptr;
  if (section->output_section) section = section->output_section;
  if (section->owner != output || !is_loaded(section)) return nullptr;
  return section;
}

// Stack flags of the PT_KIV_STACK segment; 0 for none.  Executables and
// shared objects get a non-executable stack unless -z execstack or the
// inputs' stack notes (recorded in stack_flags) ask for an executable one.
uint32_t stack_segment_flags(const kest *output, const link_context *link,
                             const elf_output_data *od) {
  // The order is the precedence: a request for an executable stack wins over one against it, and
  // both win over the notes. The table size estimate and the segment map both ask here, which
  // keeps them in agreement about the extra entry.
  if (link && link->stack_exec_required) return PF_R | PF_W | PF_X;
  if (link && link->stack_noexec_required) return PF_R | PF_W;
  if (od->stack_flags) return od->stack_flags;
  return has_program_headers(output, link) ? PF_R | PF_W : 0;
}

void report_segment(const segment_plan *plan) {
  char buffer[24];
  std::string text = elf_segment_type_name(plan->p_type, buffer);
  text += ":";
  for (uint32_t i = 0; i < plan->count; i++) {
    text += " ";
    text += plan->sections[i]->name;
  }
  handler()("%s", text.c_str());
}

// The structure already has room for one section pointer, so only count - 1 more are added: three
// sections add two pointers, and none or one adds nothing. The memory is zeroed, so the
// given-flags, header flags and `next` start out clear.
segment_plan *new_plan(kest *output, uint32_t type, uint32_t count) {
  uint64_t size = sizeof(segment_plan) + (count ? count - 1 : 0) * (uint64_t)sizeof(kest_section *);
  segment_plan *plan = (segment_plan *)kest_zalloc(output, size);
  if (!plan) return nullptr;
  plan->p_type = type;
  plan->count = count;
  return plan;
}

// segments_tail points at the link to fill next, either the list head or the last plan's `next`,
// so appending needs no walk. The list and segment_count have to change together because later
// arrays are sized by the count.
void append_plan(elf_output_data *od, segment_plan *plan) {
  if (!od->segments_tail) od->segments_tail = &od->segments;
  *od->segments_tail = plan;
  od->segments_tail = &plan->next;
  od->segment_count++;
}

// The section pointers are copied into the plan, so the caller may reuse or free its array
// afterwards, as build_automatic_map does with its sorted list.
segment_plan *plan_of_sections(kest *output, uint32_t type, kest_section **sections,
                               uint32_t count) {
  segment_plan *plan = new_plan(output, type, count);
  if (plan && count) std::memcpy(plan->sections, sections, count * sizeof(kest_section *));
  return plan;
}

// The order in which the segment map sees sections.  Equal keys keep the
// section list order, so the sort is stable and ends with the index.
bool section_before(const kest_section *a, const kest_section *b) {
  if (a->load_address != b->load_address) return a->load_address < b->load_address;
  if (a->address != b->address) return a->address < b->address;
  // An empty section at the same address comes first, so that it lands in
  // the segment that ends there rather than splitting the next one.
  if ((a->size == 0) != (b->size == 0)) return a->size == 0;
  return a->index < b->index;
}

// Size a section takes in its segment's address range: .tbss overlaps
// whatever follows it.
uint32_t segment_size(const kest_section *section) {
  if ((section->flags & SF_TLS) && !is_loaded(section)) return 0;
  return section->size;
}

bool holds_retained_input(const kest_section *section) {
  for (const link_order *lo = section->map_head.link_order_head; lo; lo = lo->next) {
    const kest_section *input = lo->kind == LINK_ORDER_INDIRECT ? lo->u.indirect.section : nullptr;
    if (input && input->format_data &&
        (elf_section_data_of(input)->this_hdr.sh_flags & SHF_GNU_RETAIN))
      return true;
  }
  return false;
}

bool is_code(const kest_section *section) {
  return (section->flags & SF_CODE) != 0;
}

bool is_writable(const kest_section *section) {
  return !(section->flags & SF_READONLY);
}

// Must `current` start a new PT_LOAD after `previous`?
bool starts_new_load(kest *output, link_context *link, const kest_section *previous,
                     const kest_section *current, bool writable, uint32_t page) {
  uint64_t prev_lma = previous->load_address;
  uint64_t prev_end = prev_lma + segment_size(previous);
  if ((uint32_t)(current->load_address - current->address) !=
      (uint32_t)(previous->load_address - previous->address))
    return true;
  if (current->load_address < prev_end || prev_end > 0x100000000ull) return true;
  // A whole page between the two would be wasted file space.
  uint64_t gap_start = (uint64_t)align_up((int64_t)prev_end, page) + page;
  if (gap_start > prev_lma && gap_start <= current->load_address) return true;
  // Loaded bytes after a .bss-like section would force it into the file.
  if (!(previous->flags & (SF_LOAD | SF_TLS)) && (current->flags & (SF_LOAD | SF_TLS))) return true;
  if (!is_demand_paged(output)) return false;
  uint32_t last_byte = (uint32_t)(prev_end - 1);
  if (!writable && is_writable(current) && last_byte / page != current->load_address / page)
    return true;
  // Code has segments of its own where it starts on a page of its own (a
  // segment sharing a page with another would change that page's rights).
  if (link && link->separate_code && is_code(previous) != is_code(current) &&
      last_byte / page != current->load_address / page)
    return true;
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Output data and user segments.

elf_output_data *elf_output_of(kest *output) {
  // The layout record is made on first use and then shared by all later steps. It starts with an
  // unknown table size and with the tail pointing at the empty list head, which append_plan needs.
  if (!is_elf_output(output)) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  elf_file_data *tdata = elf_tdata(output);
  if (!tdata->output_data) {
    elf_output_data *od = (elf_output_data *)kest_zalloc(output, sizeof(elf_output_data));
    if (!od) return nullptr;
    od->phdr_bytes = UNKNOWN_SIZE;
    od->segments_tail = &od->segments;
    tdata->output_data = od;
  }
  return tdata->output_data;
}

// Records one segment requested from outside, in call order. The first success sets user_segments,
// and from then on build_segment_map makes no segments of its own. An output of another family
// answers true with nothing recorded, while a null section or one of another file is refused
// before anything is allocated.
bool record_phdr(kest *output, uint32_t type, bool flags_valid, uint32_t flags, bool at_valid,
                 uint32_t at, bool filehdr, bool phdrs, uint32_t count, kest_section **sections) {
  if (!output || !output->target || output->target->family != FAMILY_ELF) return true;
  if (count && !sections) return fail(KERR_BAD_VALUE);
  // Every entry must be a section of this output.
  for (uint32_t i = 0; i < count; i++)
    if (!sections[i] || sections[i]->owner != output) return fail(KERR_BAD_VALUE);
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  segment_plan *plan = plan_of_sections(output, type, sections, count);
  if (!plan) return false;
  plan->p_flags = flags;
  plan->flags_given = flags_valid;
  plan->p_paddr = at;
  plan->paddr_given = at_valid;
  plan->has_file_header = filehdr;
  plan->has_phdr_table = phdrs;
  append_plan(od, plan);
  od->user_segments = true;
  return true;
}

// There is a single slot, so a later call replaces the earlier hook. It is called once the
// headers, both tables and the file header are in the file.
bool elf_set_after_write_hook(kest *output, elf_after_write_fn hook) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  od->after_write = hook;
  return true;
}

// The answer is either a constant string or `buffer`, so it may be valid only as long as the
// buffer is. At least 20 bytes are needed: the first processor type gives LOPROC+0000000, which
// takes 15 with its NUL. The named types are tested before the ranges so that their names win.
const char *elf_segment_type_name(uint32_t type, char *buffer) {
  static const char *const names[] = {"NULL", "LOAD",  "DYNAMIC", "INTERP",
                                      "NOTE", "SHLIB", "PHDR",    "TLS"};
  if (type < 8) return names[type];
  if (type == PT_KIV_EH_FRAME) return "EH_FRAME";
  if (type == PT_KIV_STACK) return "STACK";
  if (type == PT_KIV_RELRO) return "RELRO";
  if (type >= PT_LOPROC && type <= PT_HIPROC)
    std::snprintf(buffer, 20, "LOPROC+%7.7x", type - PT_LOPROC);
  else if (type >= PT_LOOS && type <= PT_HIOS)
    std::snprintf(buffer, 20, "LOOS+%7.7x", type - PT_LOOS);
  else
    std::snprintf(buffer, 20, "%8.8x", type);
  return buffer;
}

// ---------------------------------------------------------------------------
// Program header estimate and the segment map.

uint32_t get_program_header_size(kest *output, link_context *link) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return 0;
  // With PHDRS the table has exactly the script's entries.
  if (od->user_segments) return od->segment_count * ELF32_SIZEOF_PHDR;
  uint32_t count = 2;
  if (loaded_section_named(output, ".interp")) count += 2;
  if (kest_section_by_name(output, ".dynamic")) count++;
  if (link && link->make_relro) count++;
  if (od->eh_frame_hdr) count++;
  if (stack_segment_flags(output, link, od)) count++;
  if (loaded_section_named(output, ELF_PROPERTY_SECTION_NAME)) count++;
  bool tls = false;
  for (kest_section *s = output->sections; s; s = s->next) {
    if (s->flags & SF_TLS) tls = true;
    if (!is_loaded(s) || !is_note(s)) continue;
    count++;
    if (s->align_power == 2)
      while (s->next && is_loaded(s->next) && is_note(s->next) && s->next->align_power == 2)
        s = s->next;
  }
  if (tls) count++;
  const output_hooks *bed = hooks_of(output);
  if (bed->additional_program_headers) {
    int extra = bed->additional_program_headers(output, link);
    if (extra < 0) KEST_INTERNAL_ERROR();
    count += (uint32_t)extra;
  }
  return count * ELF32_SIZEOF_PHDR;
}

namespace {

// Removes excluded sections from every segment and non-allocated ones from
// PT_LOADs; automatic PT_LOADs left empty go.
void trim_segment_map(elf_output_data *od) {
  // `link` is the pointer that leads to the current plan, which lets a plan be dropped without
  // remembering its predecessor. The count and the tail are rebuilt on the way, so they match the
  // list again at the end.
  segment_plan **link = &od->segments;
  od->segment_count = 0;
  while (segment_plan *plan = *link) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < plan->count; i++) {
      kest_section *s = plan->sections[i];
      if (s->flags & SF_EXCLUDE) continue;
      if (plan->p_type == PT_LOAD && !(s->flags & SF_ALLOC)) continue;
      plan->sections[kept++] = s;
    }
    // A plan that never had sections, such as PT_PHDR or the stack segment, is not emptied and
    // stays. A PT_LOAD requested from outside also stays, because its number of table entries was
    // fixed by that request.
    bool emptied = kept == 0 && plan->count != 0;
    plan->count = kept;
    if (emptied && plan->p_type == PT_LOAD && !od->user_segments) {
      *link = plan->next;
      continue;
    }
    od->segment_count++;
    link = &plan->next;
  }
  od->segments_tail = link;
}

bool build_automatic_map(kest *output, link_context *link, elf_output_data *od) {
  od->segments = nullptr;
  od->segments_tail = &od->segments;
  od->segment_count = 0;

  uint32_t count = 0;
  for (kest_section *s = output->sections; s; s = s->next)
    if ((s->flags & SF_ALLOC) && !(s->flags & SF_EXCLUDE)) count++;
  if (count == 0) return true;
  kest_section **sorted = (kest_section **)kest_heap_alloc2(count, sizeof(kest_section *));
  if (!sorted) return false;
  count = 0;
  for (kest_section *s = output->sections; s; s = s->next)
    if ((s->flags & SF_ALLOC) && !(s->flags & SF_EXCLUDE)) sorted[count++] = s;
  std::stable_sort(sorted, sorted + count, section_before);

  // The lowest address reached by a section that wraps past the top.
  uint64_t wrap_to = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t end = (uint64_t)sorted[i]->load_address + sorted[i]->size;
    if (end > 0x100000000ull) wrap_to = std::max<uint64_t>(wrap_to, end - 0x100000000ull);
  }

  bool ok = false;
  uint32_t page = max_page_size(output, link);
  kest_section *interp = loaded_section_named(output, ".interp");
  // An executable without a dynamic linker (static PIE) has an empty one.
  if (interp && interp->size == 0) interp = nullptr;
  if (interp) {
    segment_plan *phdr = new_plan(output, PT_PHDR, 0);
    segment_plan *interp_plan = plan_of_sections(output, PT_INTERP, &interp, 1);
    if (!phdr || !interp_plan) goto done;
    // The table lies in a read-only segment when code has its own.
    phdr->p_flags = link && link->separate_code ? PF_R : PF_R | PF_X;
    phdr->flags_given = 1;
    phdr->has_phdr_table = 1;
    append_plan(od, phdr);
    append_plan(od, interp_plan);
  }

  {
    uint64_t header_bytes =
        od->phdr_bytes != UNKNOWN_SIZE ? od->phdr_bytes : get_program_header_size(output, link);
    header_bytes += ELF32_SIZEOF_EHDR;
    uint64_t first = sorted[0]->load_address;
    bool headers_in_segment = is_demand_paged(output) && first >= header_bytes &&
                              first % page >= header_bytes % page && first / page * page >= wrap_to;

    uint32_t start = 0;
    bool writable = is_writable(sorted[0]);
    bool first_load = true;
    for (uint32_t i = 1; i <= count; i++) {
      bool new_segment = i == count;
      if (i < count) {
        new_segment = starts_new_load(output, link, sorted[i - 1], sorted[i], writable, page);
        if (link && link->callback_table && link->callback_table->segment_break_hook)
          new_segment = link->callback_table->segment_break_hook(output, sorted[i], sorted[i - 1],
                                                                 new_segment);
        if (!new_segment) {
          if (is_writable(sorted[i])) writable = true;
          continue;
        }
      }
      segment_plan *load = plan_of_sections(output, PT_LOAD, sorted + start, i - start);
      if (!load) goto done;
      if (first_load && headers_in_segment) load->has_file_header = load->has_phdr_table = 1;
      first_load = false;
      append_plan(od, load);
      start = i;
      if (i < count) writable = is_writable(sorted[i]);
    }
  }

  if (kest_section *dynamic = loaded_section_named(output, ".dynamic")) {
    segment_plan *plan = plan_of_sections(output, PT_DYNAMIC, &dynamic, 1);
    if (!plan) goto done;
    append_plan(od, plan);
  }

  for (uint32_t i = 0; i < count; i++) {
    kest_section *s = sorted[i];
    if (!is_loaded(s) || !is_note(s)) continue;
    uint32_t j = i + 1;
    if (s->align_power == 2) {
      while (j < count && is_loaded(sorted[j]) && is_note(sorted[j]) &&
             sorted[j]->align_power == 2 &&
             sorted[j]->load_address ==
                 align_up((int64_t)sorted[j - 1]->load_address + sorted[j - 1]->size, 4))
        j++;
    }
    segment_plan *plan = plan_of_sections(output, PT_NOTE, sorted + i, j - i);
    if (!plan) goto done;
    append_plan(od, plan);
    i = j - 1;
  }

  {
    uint32_t tls_count = 0;
    for (uint32_t i = 0; i < count; i++)
      if (sorted[i]->flags & SF_TLS) sorted[tls_count++] = sorted[i];
    if (tls_count) {
      segment_plan *plan = plan_of_sections(output, PT_TLS, sorted, tls_count);
      if (!plan) goto done;
      plan->p_flags = PF_R;
      plan->flags_given = 1;
      append_plan(od, plan);
    }
  }

  if (kest_section *eh = eh_frame_hdr_output(output, od)) {
    segment_plan *plan = plan_of_sections(output, PT_KIV_EH_FRAME, &eh, 1);
    if (!plan) goto done;
    append_plan(od, plan);
  }

  if (uint32_t flags = stack_segment_flags(output, link, od)) {
    segment_plan *plan = new_plan(output, PT_KIV_STACK, 0);
    if (!plan) goto done;
    plan->p_flags = flags;
    plan->flags_given = 1;
    append_plan(od, plan);
  }

  // The loader finds the program properties through a segment of their
  // own (the note is also in a PT_NOTE, for tools that read notes).
  if (kest_section *properties = loaded_section_named(output, ELF_PROPERTY_SECTION_NAME)) {
    segment_plan *plan = plan_of_sections(output, PT_KIV_PROPERTY, &properties, 1);
    if (!plan) goto done;
    append_plan(od, plan);
  }

  if (link && link->make_relro && link->relro_end_addr > link->relro_begin_addr) {
    for (segment_plan *m = od->segments; m; m = m->next) {
      if (m->p_type != PT_LOAD || m->count == 0) continue;
      uint64_t start = m->sections[0]->address;
      kest_section *last = m->sections[m->count - 1];
      uint64_t end = (uint64_t)last->address + last->size;
      if (start >= link->relro_begin_addr && start < link->relro_end_addr &&
          end >= link->relro_end_addr) {
        segment_plan *plan = new_plan(output, PT_KIV_RELRO, 0);
        if (!plan) goto done;
        plan->p_flags = PF_R;
        plan->flags_given = 1;
        append_plan(od, plan);
        break;
      }
    }
  }
  ok = true;
done:
  std::free(sorted);
  return ok;
}

} // namespace

// Leaves a trimmed list and the exact table size in phdr_bytes. Segments recorded through
// record_phdr are used as they are, and the automatic map is built only without them.
bool build_segment_map(kest *output, link_context *link) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  if (!od->user_segments && !build_automatic_map(output, link, od)) return false;
  trim_segment_map(od);
  const output_hooks *bed = hooks_of(output);
  if (bed->modify_segment_map && !bed->modify_segment_map(output, link)) return false;
  od->phdr_bytes = od->segment_count * ELF32_SIZEOF_PHDR;
  return true;
}

// ---------------------------------------------------------------------------
// Section headers, numbering and file positions.

namespace {

// What the steps of a single plan_file_layout call share. header_count includes the null header
// and is zero until number_headers has run.
struct layout_state {
  kest *output;
  link_context *link;
  elf_file_data *tdata;
  elf_output_data *od;
  const output_hooks *bed;
  bool relocatable; // no program headers
  uint32_t header_count;
};

// sh_name holds a string index, not an offset, until number_headers finalises the table and
// converts it. The string is added without asking for a copy, so it must stay alive until the
// table has been written.
bool add_name(layout_state &l, elf_shdr *hdr, const char *name) {
  int64_t index = strtab_add(l.od->shstrtab, name, false);
  if (index < 0) return false;
  hdr->sh_name = (uint32_t)index;
  return true;
}

// Makes the header for one kind of relocation of `section`, for example .rel.text for .text. Three
// REL records give a size of 24. The name is allocated with the output because the string table
// keeps using it. The file position and the links are filled in by later steps.
bool make_relocation_header(layout_state &l, kest_section *section, elf_reloc_side *side,
                            bool rela) {
  elf_shdr *hdr = (elf_shdr *)kest_zalloc(l.output, sizeof(elf_shdr));
  const char *prefix = rela ? ".rela" : ".rel";
  size_t length = std::strlen(prefix) + std::strlen(section->name) + 1;
  char *name = (char *)kest_alloc(l.output, length);
  if (!hdr || !name) return false;
  std::snprintf(name, length, "%s%s", prefix, section->name);
  if (!add_name(l, hdr, name)) return false;
  hdr->sh_type = rela ? SHT_RELA : SHT_REL;
  hdr->sh_entsize = rela ? ELF32_SIZEOF_RELA : ELF32_SIZEOF_REL;
  hdr->sh_addralign = 4;
  hdr->sh_size = side->count * hdr->sh_entsize;
  side->hdr = hdr;
  return true;
}

// Types with a fixed record size override whatever the header said before. Version definitions and
// needs have records of varying length and therefore answer 0.
uint32_t entry_size_for(const elf_shdr *hdr) {
  switch (hdr->sh_type) {
  case SHT_HASH:
  case SHT_KIV_HASH:
  case SHT_GROUP:
    return 4;
  case SHT_DYNSYM:
    return ELF32_SIZEOF_SYM;
  case SHT_DYNAMIC:
    return 8;
  case SHT_RELA:
    return ELF32_SIZEOF_RELA;
  case SHT_REL:
    return ELF32_SIZEOF_REL;
  case SHT_GNU_versym:
    return 2;
  case SHT_GNU_verdef:
  case SHT_GNU_verneed:
    return 0;
  default:
    return hdr->sh_entsize;
  }
}

bool make_section_header(layout_state &l, kest_section *section) {
  elf_section_data *esd = elf_section_data_of(section);
  if (!esd) {
    esd = (elf_section_data *)kest_zalloc(l.output, sizeof(elf_section_data));
    if (!esd) return false;
    section->format_data = esd;
  }
  elf_shdr *hdr = &esd->this_hdr;
  uint32_t flags = section->flags;
  if (!add_name(l, hdr, section->name)) return false;
  hdr->sh_addr = (flags & SF_ALLOC) || section->user_set_address ? section->address : 0;
  hdr->sh_offset = 0;
  hdr->sh_size = section->size;
  hdr->sh_link = 0;
  hdr->sh_addralign = section_alignment(section);
  hdr->section = section;

  uint32_t computed = SHT_PROGBITS;
  if (flags & SF_GROUP)
    computed = SHT_GROUP;
  else if ((flags & SF_ALLOC) && (!(flags & (SF_LOAD | SF_CONTENTS)) || (flags & SF_NEVER_LOAD)))
    computed = SHT_NOBITS;
  if (hdr->sh_type == SHT_NULL) {
    hdr->sh_type = computed;
  } else if (hdr->sh_type == SHT_NOBITS && computed == SHT_PROGBITS && (flags & SF_ALLOC)) {
    handler()("warning: section `%A' type changed to PROGBITS", section);
    hdr->sh_type = SHT_PROGBITS;
  }

  hdr->sh_entsize = entry_size_for(hdr);
  if (hdr->sh_type == SHT_GNU_verdef && hdr->sh_info == 0) hdr->sh_info = l.od->verdef_count;
  if (hdr->sh_type == SHT_GNU_verneed && hdr->sh_info == 0) hdr->sh_info = l.od->verneed_count;

  // Only the link-order bit survives from an earlier header: the rest is
  // derived from the section's flags.
  uint32_t sh_flags = esd->linked_to ? hdr->sh_flags & SHF_LINK_ORDER : 0;
  if (flags & SF_ALLOC) sh_flags |= SHF_ALLOC;
  if (!(flags & SF_READONLY)) sh_flags |= SHF_WRITE;
  if (flags & SF_CODE) sh_flags |= SHF_EXECINSTR;
  if (flags & SF_MERGE) {
    sh_flags |= SHF_MERGE;
    hdr->sh_entsize = section->entry_size;
    if (flags & SF_STRINGS) sh_flags |= SHF_STRINGS;
  }
  if (!(flags & SF_GROUP) && (esd->group_name || esd->group_section)) sh_flags |= SHF_GROUP;
  if (flags & SF_TLS) {
    sh_flags |= SHF_TLS;
    // An empty .tbss-like section is as large as what its link orders cover.
    const link_order *last = section->map_tail.link_order_tail;
    if (l.link && section->size == 0 && !(flags & SF_CONTENTS) && last &&
        last->offset + (uint64_t)last->size != 0) {
      hdr->sh_size = last->offset + last->size;
      hdr->sh_type = SHT_NOBITS;
    }
  }
  if ((flags & SF_EXCLUDE) && !(flags & SF_GROUP)) sh_flags |= SHF_EXCLUDE;
  // A relocatable output keeps its inputs' retain flag, for the garbage
  // collection of the link that takes it.
  if (l.link && l.link->emit_relocatable && holds_retained_input(section))
    sh_flags |= SHF_GNU_RETAIN;
  hdr->sh_flags = sh_flags;

  uint32_t type_before_hook = hdr->sh_type;
  if (l.bed->section_header_hook && !l.bed->section_header_hook(l.output, hdr, section))
    return false;
  if (type_before_hook == SHT_NOBITS && hdr->sh_size != 0) hdr->sh_type = SHT_NOBITS;

  esd->rel.hdr = nullptr;
  esd->rela.hdr = nullptr;
  if (!(flags & SF_RELOC)) return true;
  bool separate = l.link && (l.link->emit_relocatable || l.link->keep_relocs_in_output);
  if (separate && (esd->rel.count || esd->rela.count)) {
    if (esd->rel.count && !make_relocation_header(l, section, &esd->rel, false)) return false;
    if (esd->rela.count && !make_relocation_header(l, section, &esd->rela, true)) return false;
    return true;
  }
  elf_reloc_side *side = section->rela_relocs ? &esd->rela : &esd->rel;
  if (side->count == 0) side->count = section->reloc_count;
  return make_relocation_header(l, section, side, section->rela_relocs);
}

// Leaves the section's own `prev` and `next` untouched and frees nothing; only the neighbours or
// the list ends are changed.
void unlink_section(kest *output, kest_section *section) {
  if (section->prev)
    section->prev->next = section->next;
  else
    output->sections = section->next;
  if (section->next)
    section->next->prev = section->prev;
  else
    output->last_section = section->prev;
  output->section_count--;
}

bool is_group(const kest_section *section) {
  return (section->flags & SF_GROUP) != 0;
}

// A section's relocation headers directly follow it: if the section gets 5 and has a .rel header,
// that one gets 6 and the next section 7. target_index repeats the number on the section itself.
void number_section(kest_section *section, uint32_t &next) {
  elf_section_data *esd = elf_section_data_of(section);
  esd->this_index = next++;
  section->target_index = (int32_t)esd->this_index;
  if (esd->rel.hdr) esd->rel.index = next++;
  if (esd->rela.hdr) esd->rela.index = next++;
}

// The offset of -1 means not placed yet. These tables get their position when their size is known,
// at the latest while the file is being completed.
void set_special_header(elf_shdr *hdr, uint32_t type, uint32_t entsize, uint32_t align) {
  hdr->sh_type = type;
  hdr->sh_entsize = entsize;
  hdr->sh_addralign = align;
  hdr->sh_offset = -1;
}

// Fixes the order of the section header table: null header, sections with their relocations,
// .shstrtab, .symtab, the optional .symtab_shndx and .strtab. Everything that stores a section
// number depends on it, so set_links has to come afterwards.
bool number_headers(layout_state &l) {
  elf_file_data *tdata = l.tdata;
  uint32_t next = 1;
  if (l.relocatable) {
    // ELF requires a group's header to come before those of its members, so relocatable outputs
    // number the groups first. Groups the linker made itself are dropped, and `following` is read
    // before the section can leave the list.
    for (kest_section *s = l.output->sections, *following; s; s = following) {
      following = s->next;
      if (!is_group(s)) continue;
      if (s->flags & SF_LINKER_CREATED)
        unlink_section(l.output, s);
      else
        number_section(s, next);
    }
  }
  for (kest_section *s = l.output->sections; s; s = s->next)
    if (!(l.relocatable && is_group(s))) number_section(s, next);

  tdata->shstrtab_hdr = elf_shdr{};
  if (!add_name(l, &tdata->shstrtab_hdr, ".shstrtab")) return false;
  tdata->shstrtab_hdr.sh_type = SHT_STRTAB;
  tdata->shstrtab_hdr.sh_addralign = 1;
  tdata->header.e_shstrndx = next++;

  tdata->symtab_section = tdata->symtab_shndx_section = 0;
  // Without a link, an object with relocations needs a symbol table even if it has no symbols,
  // because its relocation headers refer to one.
  bool symbols = l.output->symbol_count > 0 ||
                 (!l.link && l.relocatable && (l.output->file_flags & FILE_HAS_RELOCS));
  if (symbols) {
    tdata->symtab_hdr = elf_shdr{};
    tdata->strtab_hdr = elf_shdr{};
    if (!add_name(l, &tdata->symtab_hdr, ".symtab")) return false;
    set_special_header(&tdata->symtab_hdr, SHT_SYMTAB, ELF32_SIZEOF_SYM, 4);
    tdata->symtab_section = next++;
    // A symbol has 16 bits for its section number, and the values from SHN_LORESERVE up are
    // reserved. When the numbers come near that limit, a parallel table with 32-bit numbers is
    // added.
    if (next > 0xfefe) {
      tdata->symtab_shndx_hdr = elf_shdr{};
      if (!add_name(l, &tdata->symtab_shndx_hdr, ".symtab_shndx")) return false;
      set_special_header(&tdata->symtab_shndx_hdr, SHT_SYMTAB_SHNDX, 4, 4);
      tdata->symtab_shndx_section = next++;
    }
    if (!add_name(l, &tdata->strtab_hdr, ".strtab")) return false;
    set_special_header(&tdata->strtab_hdr, SHT_STRTAB, 0, 1);
    tdata->strtab_hdr.sh_link = 0;
    // `next` is the number .strtab receives. This link is also the only record of that number: the
    // header array, place_other_sections and the symbol writer all find .strtab through it.
    tdata->symtab_hdr.sh_link = next;
    tdata->symtab_shndx_hdr.sh_link = tdata->symtab_section;
    next++;
  }

  l.header_count = next;
  // The array holds pointers to the live headers, so offsets and sizes filled in later are seen
  // when the table is written.
  elf_shdr **headers = (elf_shdr **)kest_zalloc2(l.output, next, sizeof(elf_shdr *));
  elf_shdr *null_header = (elf_shdr *)kest_zalloc(l.output, sizeof(elf_shdr));
  if (!headers || !null_header) return false;
  headers[0] = null_header;
  for (kest_section *s = l.output->sections; s; s = s->next) {
    elf_section_data *esd = elf_section_data_of(s);
    headers[esd->this_index] = &esd->this_hdr;
    if (esd->rel.hdr) headers[esd->rel.index] = esd->rel.hdr;
    if (esd->rela.hdr) headers[esd->rela.index] = esd->rela.hdr;
  }
  headers[tdata->header.e_shstrndx] = &tdata->shstrtab_hdr;
  if (symbols) {
    headers[tdata->symtab_section] = &tdata->symtab_hdr;
    if (tdata->symtab_shndx_section)
      headers[tdata->symtab_shndx_section] = &tdata->symtab_shndx_hdr;
    headers[tdata->symtab_hdr.sh_link] = &tdata->strtab_hdr;
  }
  tdata->section_headers = headers;
  tdata->section_header_count = next;

  // Names become offsets once every name is in.
  strtab_finalize(l.od->shstrtab);
  // Each header added one reference for its name, and strtab_offset takes one back, so the counts
  // are zero when strtab_emit checks them. A second conversion would report an assertion. Merged
  // names share bytes: if .rel.text is kept, .text gets its offset plus 4.
  for (uint32_t i = 1; i < next; i++)
    headers[i]->sh_name = strtab_offset(l.od->shstrtab, headers[i]->sh_name);
  tdata->shstrtab_hdr.sh_size = strtab_size(l.od->shstrtab);
  return true;
}

// An absent section answers 0, the undefined section number, so links to missing dynamic sections
// simply stay empty.
uint32_t number_of(kest *output, const char *name) {
  kest_section *section = kest_section_by_name(output, name);
  if (!section || !elf_section_data_of(section)) return 0;
  return elf_section_data_of(section)->this_index;
}

void report_link_order(const elf_backend *bed, const char *format, kest *output,
                       kest_section *section) {
  if (bed->link_order_report)
    bed->link_order_report(format, output, section);
  else
    handler()(format, output, section);
}

// Fills sh_link of a section that must be ordered like another. A section without a recorded
// partner causes a warning only, and its sh_link stays 0.
bool set_linked_section(layout_state &l, kest_section *section, elf_shdr *hdr) {
  kest_section *linked = elf_section_data_of(section)->linked_to;
  if (!linked) {
    report_link_order(elf_backend_of(l.output), "%B: warning: sh_link not set for section `%A'",
                      l.output, section);
    return true;
  }
  kest_section *target = linked->owner == l.output ? linked : linked->output_section;
  if (!target && linked->kept_section) {
    kest_section *kept = linked->kept_section;
    handler()("%B: sh_link of section `%A' points to discarded section `%A' of `%B'", l.output,
              section, linked, linked->owner);
    // If the partner was discarded as a duplicate, the copy that was kept can stand in for it, but
    // only when both have the same size.
    if (kept->size != linked->size) return fail(KERR_BAD_VALUE);
    target = kept->output_section;
  }
  if (!target || !elf_section_data_of(target) || target->owner != l.output) {
    // During a link a missing partner is tolerated and sh_link stays 0; without a link it is an
    // error.
    if (l.link) return true;
    handler()("%B: sh_link of section `%A' points to removed section `%A' of `%B'", l.output,
              section, linked, linked->owner);
    return fail(KERR_BAD_VALUE);
  }
  hdr->sh_link = elf_section_data_of(target)->this_index;
  return true;
}

// Fills sh_link and sh_info with section numbers. Needs number_headers to have run, because the
// numbers and symtab_section come from there.
bool set_links(layout_state &l) {
  kest *output = l.output;
  uint32_t symtab = l.tdata->symtab_section;
  for (kest_section *s = output->sections; s; s = s->next) {
    elf_section_data *esd = elf_section_data_of(s);
    elf_shdr *hdr = &esd->this_hdr;
    for (elf_reloc_side *side : {&esd->rel, &esd->rela}) {
      if (!side->hdr) continue;
      // A relocation header names the symbol table its records refer to and the section they
      // modify.
      side->hdr->sh_link = symtab;
      side->hdr->sh_info = esd->this_index;
    }
    if (hdr->sh_flags & SHF_LINK_ORDER) {
      if (!set_linked_section(l, s, hdr)) return false;
      continue;
    }
    switch (hdr->sh_type) {
    case SHT_REL:
    case SHT_RELA: {
      hdr->sh_link = number_of(output, ".dynsym");
      // The prefix is cut off to find the section the relocations apply to: .rel.plt leads to
      // .plt. For .rel.dyn there is normally no section .dyn, so sh_info becomes 0.
      const char *target = s->name + (hdr->sh_type == SHT_REL ? 4 : 5);
      if (std::strncmp(s->name, hdr->sh_type == SHT_REL ? ".rel" : ".rela",
                       hdr->sh_type == SHT_REL ? 4 : 5) == 0)
        hdr->sh_info = number_of(output, target);
      break;
    }
    case SHT_STRTAB: {
      size_t length = std::strlen(s->name);
      // A string section of debugging stabs is tied to its record section by removing the final
      // str: .stabstr leads to .stab, and .stab.indexstr to .stab.index. The link is set on the
      // record section, not on this one.
      if (length >= 8 && std::strncmp(s->name, ".stab", 5) == 0 &&
          std::strcmp(s->name + length - 3, "str") == 0) {
        char stab[256];
        if (length - 3 < sizeof stab) {
          std::memcpy(stab, s->name, length - 3);
          stab[length - 3] = 0;
          if (kest_section *stabs = kest_section_by_name(output, stab)) {
            elf_shdr *stab_hdr = own_header(stabs);
            stab_hdr->sh_link = esd->this_index;
            if (stab_hdr->sh_entsize == 0) stab_hdr->sh_entsize = 12;
          }
        }
      }
      break;
    }
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_verneed:
    case SHT_GNU_verdef:
      hdr->sh_link = number_of(output, ".dynstr");
      break;
    case SHT_GNU_LIBLIST: {
      kest_section *dynstr = kest_section_by_name(output, ".dynstr");
      hdr->sh_link = dynstr && (dynstr->flags & SF_ALLOC) ? number_of(output, ".dynstr")
                                                          : number_of(output, ".kiv.libstr");
      break;
    }
    case SHT_HASH:
    case SHT_KIV_HASH:
    case SHT_GNU_versym:
      hdr->sh_link = number_of(output, ".dynsym");
      break;
    case SHT_GROUP:
      hdr->sh_link = symtab;
      break;
    default:
      break;
    }
  }
  return true;
}

// File positions of the load segments and the program header table.
bool place_segments(layout_state &l, uint8_t *placed) {
  kest *output = l.output;
  elf_output_data *od = l.od;
  uint32_t n = od->segment_count;
  elf_phdr *phdrs = (elf_phdr *)kest_zalloc2(output, n ? n : 1, sizeof(elf_phdr));
  if (!phdrs) return false;
  od->program_headers = phdrs;
  l.tdata->program_headers = phdrs;

  uint32_t header_pad = 0;
  for (segment_plan *m = od->segments; m; m = m->next)
    header_pad = std::max(header_pad, m->reserved_header_bytes);
  uint32_t table_bytes = n * ELF32_SIZEOF_PHDR + header_pad;
  bool demand = is_demand_paged(output);
  uint32_t page = demand ? max_page_size(output, l.link) : 1;
  int64_t off = ELF32_SIZEOF_EHDR + (int64_t)table_bytes;

  uint32_t index = 0;
  for (segment_plan *m = od->segments; m; m = m->next, index++) {
    elf_phdr *p = &phdrs[index];
    p->p_type = m->p_type;
    p->p_flags = m->flags_given ? m->p_flags : 0;
    if (m->count) {
      p->p_vaddr = m->sections[0]->address;
      p->p_paddr = m->paddr_given ? m->p_paddr : m->sections[0]->load_address;
    } else {
      p->p_paddr = m->paddr_given ? m->p_paddr : 0;
    }
    if (p->p_type == PT_LOAD && demand)
      p->p_align = page;
    else if (m->align_given)
      p->p_align = m->p_align;
    else if (m->count == 0)
      p->p_align = ELF32_FILE_ALIGN;
    else
      p->p_align = 0;
    // -z stack-size: the loader reserves the stack segment's size.
    if (p->p_type == PT_KIV_STACK && l.link) p->p_memsz = l.link->stack_size;

    bool load = p->p_type == PT_LOAD;
    int64_t cursor = off;
    if (load && m->count) {
      uint64_t align = m->align_given ? m->p_align : 0;
      if (!m->align_given)
        for (uint32_t i = 0; i < m->count; i++)
          align = std::max<uint64_t>(align, section_alignment(m->sections[i]));
      align = std::max<uint64_t>(align, page);
      bool only_nobits = true;
      for (uint32_t i = 0; i < m->count; i++) {
        kest_section *s = m->sections[i];
        elf_shdr *hdr = own_header(s);
        if (!(s->flags & (SF_LOAD | SF_CONTENTS))) hdr->sh_type = SHT_NOBITS;
        if (hdr->sh_type != SHT_NOBITS) only_nobits = false;
      }
      cursor = congruent_offset(off, m->sections[0]->address, align);
      if (!only_nobits) off = cursor;
      p->p_offset = cursor;
    } else {
      p->p_offset = off;
    }
    if (p->p_type == PT_DYNAMIC && m->count > 1 &&
        std::strcmp(m->sections[0]->name, ".dynamic") != 0) {
      handler()("%B: The first section in the PT_DYNAMIC segment is not the .dynamic section",
                output);
      return fail(KERR_BAD_VALUE);
    }
    if (p->p_type == PT_NOTE)
      for (uint32_t i = 0; i < m->count; i++)
        own_header(m->sections[i])->sh_type = SHT_NOTE;

    if (m->has_file_header) {
      if (!m->flags_given) p->p_flags |= PF_R;
      p->p_filesz = p->p_memsz = ELF32_SIZEOF_EHDR;
      if (m->count) {
        if (p->p_vaddr < cursor || (!m->paddr_given && p->p_paddr < cursor)) {
          handler()("%B: Not enough room for program headers, try linking with -N", output);
          return fail(KERR_BAD_VALUE);
        }
        p->p_vaddr -= (uint32_t)cursor;
        if (!m->paddr_given) p->p_paddr -= (uint32_t)cursor;
      }
      p->p_offset = 0;
    }
    if (m->has_phdr_table) {
      if (!m->flags_given) p->p_flags |= PF_R;
      if (!m->has_file_header) {
        p->p_offset = ELF32_SIZEOF_EHDR;
        if (m->count) {
          uint32_t down = (uint32_t)(cursor - ELF32_SIZEOF_EHDR);
          if (p->p_vaddr < down || (!m->paddr_given && p->p_paddr < down)) {
            handler()("%B: Not enough room for program headers, try linking with -N", output);
            return fail(KERR_BAD_VALUE);
          }
          p->p_vaddr -= down;
          if (!m->paddr_given) p->p_paddr -= down;
        }
      }
      p->p_filesz += table_bytes;
      p->p_memsz += table_bytes;
    }

    // Flags and alignment follow the sections, for every kind of segment.
    for (uint32_t i = 0; i < m->count; i++) {
      const kest_section *s = m->sections[i];
      if (!m->flags_given) {
        p->p_flags |= PF_R;
        if (s->flags & SF_CODE) p->p_flags |= PF_X;
        if (is_writable(s)) p->p_flags |= PF_W;
      }
      uint32_t align = section_alignment(s);
      if (align > p->p_align && !(load && demand)) p->p_align = align;
    }

    if (load || p->p_type == PT_TLS) {
      // With a script AT the sections keep their distances from the first
      // one, counted from the segment's physical address.
      uint32_t lma_bias =
          m->paddr_given && m->count ? m->p_paddr - m->sections[0]->load_address : 0;
      for (uint32_t i = 0; i < m->count; i++) {
        kest_section *s = m->sections[i];
        elf_shdr *hdr = own_header(s);
        bool nobits = hdr->sh_type == SHT_NOBITS;
        bool tbss = (s->flags & SF_TLS) && nobits;
        uint64_t end = (uint64_t)p->p_paddr + p->p_memsz;
        uint64_t lma = (uint32_t)(s->load_address + lma_bias);
        if (i > 0 || m->has_file_header || m->has_phdr_table) {
          if (lma < end && end <= 0xffffffffull) {
            handler()("%B: section %A lma %#lx adjusted to %#lx", output, s,
                      (unsigned long)s->load_address, (unsigned long)(end - lma_bias));
            s->load_address = (uint32_t)(end - lma_bias);
          } else if (lma > end && !(load && tbss)) {
            p->p_memsz += (uint32_t)(lma - end);
          }
        }
        // Contents after a gap or after .bss-like sections: the skipped
        // bytes become part of the file image (as zeros).
        if (!nobits) p->p_filesz = std::max(p->p_filesz, p->p_memsz);
        if (load) {
          hdr->sh_offset = p->p_offset + p->p_filesz;
          placed[elf_section_data_of(s)->this_index] = 1;
        }
        if (!nobits) p->p_filesz += s->size;
        if (!(load && tbss)) p->p_memsz += s->size;
      }
      if (load) {
        for (uint32_t i = 0; i < m->count; i++) {
          kest_section *s = m->sections[i];
          elf_shdr *hdr = own_header(s);
          if (s->size == 0) continue;
          bool inside = hdr->sh_type == SHT_NOBITS
                            ? (uint64_t)(uint32_t)(s->load_address + lma_bias) + s->size <=
                                      (uint64_t)p->p_paddr + p->p_memsz ||
                                  (s->flags & SF_TLS)
                            : hdr->sh_offset >= p->p_offset &&
                                  hdr->sh_offset + s->size <= p->p_offset + p->p_filesz;
          if (!inside) {
            handler()("%B: section `%A' can't be allocated in segment %d", output, s, (int)index);
            report_segment(m);
            return fail(KERR_BAD_VALUE);
          }
          // The file offset follows the load address; the loader maps the
          // bytes by address. When the two distances from the segment's
          // start differ (sections of one segment aligned apart in memory
          // but packed in their load region), the section's bytes would
          // not be where the program looks for them.
          uint64_t by_address = (uint64_t)s->address - p->p_vaddr;
          if (hdr->sh_type != SHT_NOBITS &&
              (uint64_t)(hdr->sh_offset - p->p_offset) != by_address) {
            handler()("%B: section `%A' lies 0x%lx bytes into segment %d by its address but "
                      "0x%lx by its load address; give it its own segment or load addresses "
                      "aligned as its addresses are",
                      output, s, (unsigned long)by_address, (int)index,
                      (unsigned long)(hdr->sh_offset - p->p_offset));
            return fail(KERR_BAD_VALUE);
          }
        }
        if (m->count && p->p_filesz) off = std::max(off, p->p_offset + (int64_t)p->p_filesz);
      }
    }
  }
  return true;
}

// --compress-debug-sections: a debugging section is gathered in memory
// while the final link writes it, then compressed and placed at the end of
// the file (compress_gathered_sections).
bool gather_for_compression(layout_state &l, elf_shdr *hdr) {
  kest_section *s = hdr->section;
  if (!l.link || !l.link->compress_debug_sections || !s ||
      (hdr->sh_flags & (SHF_ALLOC | SHF_COMPRESSED)) || hdr->sh_type != SHT_PROGBITS ||
      hdr->sh_size == 0 || std::strncmp(s->name, ".debug", 6) != 0)
    return false;
  elf_section_data *esd = elf_section_data_of(s);
  uint8_t *contents = esd ? (uint8_t *)kest_zalloc(l.output, hdr->sh_size) : nullptr;
  auto *data = contents ? (elf_compressed_data *)kest_zalloc(l.output, sizeof(elf_compressed_data))
                        : nullptr;
  if (!data) return false;
  s->contents = contents;
  esd->compressed = data;
  hdr->sh_offset = -1;
  return true;
}

// Sections outside the load segments, in header order.
bool place_other_sections(layout_state &l, const uint8_t *placed, int64_t &off) {
  bool demand = is_demand_paged(l.output);
  uint32_t page = max_page_size(l.output, l.link);
  for (uint32_t i = 1; i < l.header_count; i++) {
    elf_shdr *hdr = l.tdata->section_headers[i];
    if (placed && placed[i]) continue;
    kest_section *s = hdr->section;
    bool table = i == l.tdata->symtab_section || i == l.tdata->symtab_shndx_section ||
                 (l.tdata->symtab_section && i == l.tdata->symtab_hdr.sh_link);
    if ((!s && (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA)) || table) {
      hdr->sh_offset = -1;
      continue;
    }
    if (gather_for_compression(l, hdr)) continue;
    if (placed && (hdr->sh_flags & SHF_ALLOC)) {
      if (hdr->sh_size != 0)
        handler()("%B: warning: allocated section `%s' not in segment", l.output,
                  s ? s->name : "*unknown*");
      uint64_t align = demand && hdr->sh_size ? page : hdr->sh_addralign;
      off = congruent_offset(off, hdr->sh_addr, align);
    } else {
      off = align_up(off, hdr->sh_addralign);
    }
    hdr->sh_offset = off;
    if (hdr->sh_type != SHT_NOBITS) off += hdr->sh_size;
  }
  return true;
}

// Segments other than PT_LOAD take their offsets from their sections.
void place_other_segments(layout_state &l) {
  // Has to run after both placing steps, because it reads final section offsets and the final
  // addresses of the PT_LOADs.
  elf_output_data *od = l.od;
  elf_phdr *phdrs = od->program_headers;
  uint32_t index = 0;
  const elf_phdr *file_header_load = nullptr;
  const elf_phdr *phdr_table_load = nullptr;
  for (segment_plan *m = od->segments; m; m = m->next, index++) {
    if (phdrs[index].p_type != PT_LOAD) continue;
    if (m->has_file_header && !file_header_load) file_header_load = &phdrs[index];
    if (m->has_phdr_table && !phdr_table_load) phdr_table_load = &phdrs[index];
  }
  index = 0;
  for (segment_plan *m = od->segments; m; m = m->next, index++) {
    elf_phdr *p = &phdrs[index];
    if (p->p_type == PT_LOAD) continue;
    if (p->p_type == PT_KIV_RELRO) {
      const link_context *link = l.link;
      const elf_phdr *found = nullptr;
      for (uint32_t j = 0; link && j < od->segment_count; j++) {
        const elf_phdr *q = &phdrs[j];
        if (q->p_type == PT_LOAD && q->p_vaddr >= link->relro_begin_addr &&
            q->p_vaddr < link->relro_end_addr &&
            (uint64_t)q->p_vaddr + q->p_memsz >= link->relro_end_addr) {
          found = q;
          break;
        }
      }
      // The range runs from the start of the PT_LOAD to the end of the relro area: 0x08049f14 to
      // 0x0804a000 gives a size of 0xec. If no PT_LOAD fits any more, the entry is cleared to a
      // PT_NULL instead of being removed, so that the table keeps its length.
      if (found) {
        p->p_vaddr = found->p_vaddr;
        p->p_paddr = found->p_paddr;
        p->p_offset = found->p_offset;
        p->p_filesz = p->p_memsz = link->relro_end_addr - found->p_vaddr;
        p->p_align = 1;
        if (!m->flags_given) p->p_flags = found->p_flags & ~PF_W;
      } else {
        *p = elf_phdr{};
      }
      continue;
    }
    if (m->count) {
      const elf_shdr *first = own_header(m->sections[0]);
      kest_section *last_section = m->sections[m->count - 1];
      const elf_shdr *last = own_header(last_section);
      p->p_offset = first->sh_offset;
      // A last section without file contents ends where its offset stands, so its size is left out
      // of the file size.
      int64_t end = last->sh_offset + (last->sh_type == SHT_NOBITS ? 0 : last_section->size);
      p->p_filesz = (uint32_t)(end - p->p_offset);
      // The memory size of a PT_TLS was already summed in place_segments; for the others it is the
      // address range from the first section to the end of the last.
      if (p->p_type != PT_TLS)
        p->p_memsz = (uint32_t)((uint64_t)last_section->address + last_section->size - p->p_vaddr);
      continue;
    }
    if (m->has_file_header && file_header_load) {
      p->p_vaddr = file_header_load->p_vaddr;
      if (!m->paddr_given) p->p_paddr = file_header_load->p_paddr;
    } else if (m->has_phdr_table && phdr_table_load) {
      // If the same PT_LOAD maps both, the table lies 52 bytes after its start: 0x08048000 becomes
      // 0x08048034. If it maps the table alone, its address already points there.
      uint32_t extra = phdr_table_load == file_header_load ? ELF32_SIZEOF_EHDR : 0;
      p->p_vaddr = phdr_table_load->p_vaddr + extra;
      if (!m->paddr_given) p->p_paddr = phdr_table_load->p_paddr + extra;
    }
    if (!m->has_file_header && !m->has_phdr_table) p->p_offset = 0;
  }
}

} // namespace

// File offsets of a 32-bit file are 32-bit: a layout that reaches past
// them (huge alignments of damaged inputs do) cannot be written.
bool fits_in_file(kest *output, int64_t end) {
  if (end <= (int64_t)UINT32_MAX) return true;
  handler()("%B: the output would reach past the 4 GB that a 32-bit ELF file can address", output);
  kest_set_error(KERR_TOO_BIG);
  return false;
}

bool plan_file_layout(kest *output, link_context *link) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  if (od->layout_planned) return true;
  elf_file_data *tdata = elf_tdata(output);

  layout_state l{output, link, tdata, od, hooks_of(output), false, 0};
  if (link) {
    if (!link->emit_relocatable) output->file_flags |= FILE_EXECUTABLE;
    if (link->build_shared) output->file_flags |= FILE_DYNAMIC;
  }
  l.relocatable = !has_program_headers(output, link);
  tdata->header.e_type = (output->file_flags & FILE_DYNAMIC)      ? ET_DYN
                         : (output->file_flags & FILE_EXECUTABLE) ? ET_EXEC
                                                                  : ET_REL;

  // A failed earlier attempt may have left names behind: start afresh.
  if (od->shstrtab) strtab_free(od->shstrtab);
  od->shstrtab = strtab_create();
  if (!od->shstrtab) return false;
  for (kest_section *s = output->sections; s; s = s->next)
    if (!make_section_header(l, s)) return false;
  if (!number_headers(l) || !set_links(l)) return false;

  int64_t off = ELF32_SIZEOF_EHDR;
  if (l.relocatable) {
    od->segment_count = 0;
    od->phdr_bytes = 0;
    if (!place_other_sections(l, nullptr, off)) return false;
  } else {
    if (!build_segment_map(output, link)) return false;
    uint8_t *placed = (uint8_t *)kest_heap_zalloc(l.header_count);
    if (!placed) return false;
    bool ok = place_segments(l, placed);
    if (ok) {
      off = ELF32_SIZEOF_EHDR + (int64_t)od->segment_count * ELF32_SIZEOF_PHDR;
      for (uint32_t i = 0; i < od->segment_count; i++) {
        const elf_phdr *p = &od->program_headers[i];
        if (p->p_type == PT_LOAD) off = std::max<int64_t>(off, p->p_offset + p->p_filesz);
      }
      ok = place_other_sections(l, placed, off);
    }
    std::free(placed);
    if (!ok) return false;
    place_other_segments(l);
    if (l.bed->modify_program_headers && !l.bed->modify_program_headers(output, link)) return false;
  }
  tdata->header.e_phoff = od->segment_count ? ELF32_SIZEOF_EHDR : 0;
  tdata->header.e_phnum = od->segment_count;
  off = align_up(off, ELF32_FILE_ALIGN);
  od->section_headers_offset = off;
  tdata->header.e_shoff = off;
  tdata->header.e_shnum = l.header_count;
  od->file_end = off + (int64_t)l.header_count * ELF32_SIZEOF_SHDR;
  if (!fits_in_file(output, od->file_end)) return false;

  for (kest_section *s = output->sections; s; s = s->next)
    s->file_pos = own_header(s)->sh_offset;
  od->layout_planned = true;
  od->planned_in_link = link != nullptr;
  return true;
}

int64_t elf_assign_file_position(kest *output, elf_shdr *hdr) {
  elf_output_data *od = elf_output_of(output);
  if (!od || !od->layout_planned) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  int64_t off = align_up(od->file_end, hdr->sh_addralign);
  hdr->sh_offset = off;
  if (hdr->sh_type != SHT_NOBITS) off += hdr->sh_size;
  if (!fits_in_file(output, off)) return -1;
  od->file_end = off;
  return hdr->sh_offset;
}

// The answer is an estimate until the segment map has been built and exact afterwards. With eight
// program headers it is 52 + 256 = 308 bytes.
int elf_sizeof_headers(kest *output, link_context *link) {
  uint32_t size = ELF32_SIZEOF_EHDR;
  if (!has_program_headers(output, link)) return (int)size;
  elf_output_data *od = elf_output_of(output);
  if (!od) return (int)size;
  size += od->phdr_bytes != UNKNOWN_SIZE ? od->phdr_bytes : get_program_header_size(output, link);
  return (int)size;
}

// ---------------------------------------------------------------------------
// Writing.

bool elf_write_section_contents(kest *output, kest_section *section, const void *data,
                                uint64_t offset, uint64_t count) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  if (section->owner != output) return fail(KERR_INVALID_OPERATION);
  if (!od->layout_planned && !plan_file_layout(output, nullptr)) return false;
  elf_section_data *esd = elf_section_data_of(section);
  if (!esd || esd->this_hdr.sh_type == SHT_NOBITS || count == 0) return true;
  // A section gathered for compression already holds the bytes.
  if (esd->this_hdr.sh_offset < 0) return esd->compressed ? true : fail(KERR_INVALID_OPERATION);
  return _kest_generic_write_section_contents(output, section, data, offset, count);
}

namespace {

bool write_at(kest *output, int64_t position, const void *data, uint64_t size) {
  if (size == 0) return true;
  if (kest_seek(output, position, SEEK_SET) != 0) return false;
  return kest_write(data, (int64_t)size, output) == (int64_t)size;
}

void put_section_header(const kest_target *t, const elf_shdr *hdr, uint8_t *p) {
  t->header_put32(hdr->sh_name, p);
  t->header_put32(hdr->sh_type, p + 4);
  t->header_put32(hdr->sh_flags, p + 8);
  t->header_put32(hdr->sh_addr, p + 12);
  // A header that was never placed is written with offset 0 rather than with its marker of -1.
  t->header_put32(hdr->sh_offset < 0 ? 0 : (uint32_t)hdr->sh_offset, p + 16);
  t->header_put32(hdr->sh_size, p + 20);
  t->header_put32(hdr->sh_link, p + 24);
  t->header_put32(hdr->sh_info, p + 28);
  t->header_put32(hdr->sh_addralign, p + 32);
  t->header_put32(hdr->sh_entsize, p + 36);
}

void put_program_header(const kest_target *t, const elf_phdr *phdr, uint8_t *p) {
  t->header_put32(phdr->p_type, p);
  t->header_put32((uint32_t)phdr->p_offset, p + 4);
  t->header_put32(phdr->p_vaddr, p + 8);
  t->header_put32(phdr->p_paddr, p + 12);
  t->header_put32(phdr->p_filesz, p + 16);
  t->header_put32(phdr->p_memsz, p + 20);
  t->header_put32(phdr->p_flags, p + 24);
  t->header_put32(phdr->p_align, p + 28);
}

void put_file_header(kest *output, const elf_file_data *tdata, uint8_t *p) {
  const kest_target *t = output->target;
  const elf_header &h = tdata->header;
  // Clears the identification bytes that are not set below, so that no stale memory reaches the
  // file.
  std::memset(p, 0, ELF32_SIZEOF_EHDR);
  p[EI_MAG0] = ELFMAG0;
  p[EI_MAG1] = ELFMAG1;
  p[EI_MAG2] = ELFMAG2;
  p[EI_MAG3] = ELFMAG3;
  p[EI_CLASS] = ELFCLASS32;
  p[EI_DATA] = t->header_byte_order == ORDER_BIG ? ELFDATA2MSB : ELFDATA2LSB;
  p[EI_VERSION] = EV_CURRENT;
  p[EI_OSABI] = elf_backend_of(output)->osabi;
  // Loaders of the KIV OS/ABI (3) know indirect functions.
  if (p[EI_OSABI] == 0 && tdata->has_kiv_ifunc) p[EI_OSABI] = 3;
  t->header_put16(h.e_type, p + 16);
  t->header_put16(elf_backend_of(output)->machine, p + 18);
  t->header_put32(EV_CURRENT, p + 20);
  t->header_put32(output->entry_address, p + 24);
  t->header_put32((uint32_t)h.e_phoff, p + 28);
  t->header_put32((uint32_t)h.e_shoff, p + 32);
  t->header_put32(h.e_flags, p + 36);
  t->header_put16(ELF32_SIZEOF_EHDR, p + 40);
  t->header_put16(h.e_phnum ? ELF32_SIZEOF_PHDR : 0, p + 42);
  // Counts too large for these 16-bit fields are replaced by marker values, and
  // elf_write_object_contents stores the real ones in the null section header. The three tests
  // here have to match the ones there.
  t->header_put16(h.e_phnum >= PN_XNUM ? PN_XNUM : h.e_phnum, p + 44);
  t->header_put16(ELF32_SIZEOF_SHDR, p + 46);
  t->header_put16(h.e_shnum >= SHN_LORESERVE ? 0 : h.e_shnum, p + 48);
  t->header_put16(h.e_shstrndx >= SHN_LORESERVE ? SHN_XINDEX : h.e_shstrndx, p + 50);
}

// The section number a symbol's section has in the output; false (with a
// report) when the section has no counterpart there.
bool symbol_section_index(kest *output, const kest_symbol *symbol, uint32_t *index) {
  const kest_section *section = symbol->section;
  if (!section || kest_is_und_section(section)) {
    *index = SHN_UNDEF;
  } else if (kest_is_abs_section(section)) {
    *index = SHN_ABS;
  } else if (kest_is_com_section(section)) {
    *index = SHN_COMMON;
  } else {
    // A symbol may still name a section of an input file, which is then followed to the output
    // section that took it in.
    const kest_section *target = section->owner == output ? section : section->output_section;
    if (!target || target->owner != output || !elf_section_data_of(target)) {
      handler()("Unable to find equivalent output section for symbol '%s' from section '%s'",
                symbol->name ? symbol->name : "", section->name);
      return fail(KERR_BAD_VALUE);
    }
    *index = elf_section_data_of(target)->this_index;
  }
  return true;
}

uint8_t symbol_info(const kest_symbol *symbol) {
  uint32_t flags = symbol->flags;
  // Weak wins over global, and a symbol with neither flag is local. Common and undefined symbols
  // are made global at least, since a local one could not be resolved elsewhere. A global function
  // gives 0x12: binding 1 in the upper four bits, type 2 in the lower.
  uint8_t bind = (flags & SYM_WEAK) ? STB_WEAK : (flags & SYM_GLOBAL) ? STB_GLOBAL : STB_LOCAL;
  if (kest_is_com_section(symbol->section) || kest_is_und_section(symbol->section))
    bind = (flags & SYM_WEAK) ? STB_WEAK : STB_GLOBAL;
  uint8_t type = STT_NOTYPE;
  if (flags & SYM_SECTION)
    type = STT_SECTION;
  else if (flags & SYM_FILE)
    type = STT_FILE;
  else if (flags & SYM_THREAD_LOCAL)
    type = STT_TLS;
  else if (flags & SYM_FUNCTION)
    type = STT_FUNC;
  else if (flags & SYM_OBJECT || kest_is_com_section(symbol->section))
    type = STT_OBJECT;
  return (uint8_t)(bind << 4 | type);
}

// Writes .symtab, .symtab_shndx and .strtab of an output made without a
// link: the null symbol, a section symbol per section, the local symbols,
// then the others.
bool write_symbols_without_link(kest *output, elf_file_data *tdata) {
  const kest_target *t = output->target;
  bool relocatable = !(output->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC));
  std::vector<const kest_symbol *> order;
  // ELF requires the local symbols before all others, so the first pass collects the locals and
  // the second the rest, each in their original order. Section symbols are skipped because new
  // ones are made from the header table.
  for (int pass = 0; pass < 2; pass++)
    for (uint32_t i = 0; i < output->symbol_count && output->output_symbols; i++) {
      const kest_symbol *symbol = output->output_symbols[i];
      if (!symbol || (symbol->flags & SYM_SECTION)) continue;
      bool local = symbol_info(symbol) >> 4 == STB_LOCAL;
      if (local == (pass == 0)) order.push_back(symbol);
    }
  uint32_t section_symbols = 1; // with the null symbol
  for (uint32_t i = 1; i < tdata->section_header_count; i++)
    if (tdata->section_headers[i]->section) section_symbols++;
  uint64_t count = (uint64_t)section_symbols + order.size();
  std::vector<uint8_t> table(count * ELF32_SIZEOF_SYM, 0);
  std::vector<uint8_t> shndx(count * 4, 0);
  elf_strtab *names = strtab_create();
  if (!names) return false;
  std::vector<int64_t> name_index(order.size(), 0);
  bool ok = true;
  for (size_t i = 0; i < order.size() && ok; i++) {
    const char *name = order[i]->name ? order[i]->name : "";
    // Only string indices exist at this point; offsets can be asked for after the table is
    // finalised below. Each name adds one reference, and the later offset lookup uses it up.
    // Unnamed symbols keep 0.
    name_index[i] = *name ? strtab_add(names, name, false) : 0;
    ok = name_index[i] >= 0;
  }
  uint32_t locals = 0;
  if (ok) {
    strtab_finalize(names);
    auto put = [&](uint64_t slot, uint32_t name, uint32_t value, uint32_t size, uint8_t info,
                   uint32_t index) {
      uint8_t *p = table.data() + slot * ELF32_SIZEOF_SYM;
      t->header_put32(name, p);
      t->header_put32(value, p + 4);
      t->header_put32(size, p + 8);
      p[12] = info;
      p[13] = 0;
      // A real section number in the reserved range is replaced by SHN_XINDEX, and the number
      // itself goes into the same slot of the parallel table. The absolute and common markers are
      // written unchanged.
      bool extended = index >= SHN_LORESERVE && index != SHN_ABS && index != SHN_COMMON;
      t->header_put16(extended ? SHN_XINDEX : index, p + 14);
      if (extended) t->header_put32(index, shndx.data() + slot * 4);
    };
    // Slot 0 stays the null symbol.
    uint64_t slot = 1;
    // Headers without a section, such as relocation and symbol tables, get no section symbol. The
    // count made above uses the same test, so `slot` stays within the table.
    for (uint32_t i = 1; i < tdata->section_header_count; i++) {
      const kest_section *s = tdata->section_headers[i]->section;
      if (s) put(slot++, 0, relocatable ? 0 : s->address, 0, STT_SECTION, i);
    }
    locals = (uint32_t)slot;
    for (size_t i = 0; i < order.size() && ok; i++) {
      const kest_symbol *symbol = order[i];
      uint32_t index;
      if (!symbol_section_index(output, symbol, &index)) {
        ok = false;
        break;
      }
      uint8_t info = symbol_info(symbol);
      // Keeps one past the last local slot, which is what sh_info must hold. With the null symbol,
      // three section symbols and two locals, slots 0 to 5 are used and the answer is 6.
      if (info >> 4 == STB_LOCAL) locals = (uint32_t)slot + 1;
      uint32_t value = symbol->value;
      if (symbol->section && !kest_is_abs_section(symbol->section) &&
          !kest_is_und_section(symbol->section) && !kest_is_com_section(symbol->section)) {
        // A symbol at 0x10 in an input section placed at output offset 0x40 gets 0x50 in a
        // relocatable file. In an executable the section address is added too: 0x08048200 gives
        // 0x08048250.
        if (symbol->section->owner != output) value += symbol->section->output_offset;
        if (!relocatable)
          value += symbol->section->owner == output ? symbol->section->address
                                                    : symbol->section->output_section->address;
      }
      put(slot++, strtab_offset(names, name_index[i]), value, 0, info, index);
    }
  }
  if (ok) {
    elf_shdr *symtab = &tdata->symtab_hdr;
    symtab->sh_size = (uint32_t)(count * ELF32_SIZEOF_SYM);
    symtab->sh_info = locals;
    elf_shdr *strtab = tdata->section_headers[symtab->sh_link];
    strtab->sh_size = strtab_size(names);
    // Each size is set before its position is asked for, since the position of the next table
    // depends on it.
    ok = elf_assign_file_position(output, symtab) >= 0 &&
         write_at(output, symtab->sh_offset, table.data(), table.size());
    if (ok && tdata->symtab_shndx_section) {
      tdata->symtab_shndx_hdr.sh_size = (uint32_t)shndx.size();
      ok = elf_assign_file_position(output, &tdata->symtab_shndx_hdr) >= 0 &&
           write_at(output, tdata->symtab_shndx_hdr.sh_offset, shndx.data(), shndx.size());
    }
    ok = ok && elf_assign_file_position(output, strtab) >= 0 &&
         kest_seek(output, strtab->sh_offset, SEEK_SET) == 0 && strtab_emit(output, names);
  }
  strtab_free(names);
  return ok;
}

// Compresses the gathered debugging sections (an Elf32_Chdr, then the zlib
// stream) and writes them after everything placed so far.
bool compress_gathered_sections(kest *output, elf_file_data *tdata) {
  const kest_target *t = output->target;
  for (uint32_t i = 1; i < tdata->section_header_count; i++) {
    elf_shdr *hdr = tdata->section_headers[i];
    kest_section *s = hdr->section;
    elf_section_data *esd = s ? elf_section_data_of(s) : nullptr;
    if (!esd || !esd->compressed || hdr->sh_offset >= 0 || !s->contents) continue;
    uLongf stream_size = compressBound(hdr->sh_size);
    std::vector<uint8_t> bytes(sizeof(Elf32_Chdr) + stream_size);
    t->header_put32(ELFCOMPRESS_ZLIB, bytes.data());
    t->header_put32(hdr->sh_size, bytes.data() + 4);
    t->header_put32(hdr->sh_addralign ? hdr->sh_addralign : 1, bytes.data() + 8);
    if (compress2(bytes.data() + sizeof(Elf32_Chdr), &stream_size, s->contents, hdr->sh_size,
                  Z_BEST_SPEED) != Z_OK)
      return fail(KERR_NO_MEMORY);
    hdr->sh_size = (uint32_t)(sizeof(Elf32_Chdr) + stream_size);
    hdr->sh_flags |= SHF_COMPRESSED;
    hdr->sh_addralign = 4;
    if (elf_assign_file_position(output, hdr) < 0 ||
        !write_at(output, hdr->sh_offset, bytes.data(), hdr->sh_size))
      return false;
  }
  return true;
}

} // namespace

bool elf_write_object_contents(kest *output) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return false;
  if (od->contents_written) return true;
  if (!plan_file_layout(output, nullptr)) return false;
  elf_file_data *tdata = elf_tdata(output);
  const kest_target *t = output->target;

  if (!od->planned_in_link && tdata->symtab_section && !write_symbols_without_link(output, tdata))
    return false;

  if (!compress_gathered_sections(output, tdata)) return false;
  // Tables the final link did not place go at the end.
  for (uint32_t i = 1; i < tdata->section_header_count; i++)
    if (tdata->section_headers[i]->sh_offset < 0 &&
        elf_assign_file_position(output, tdata->section_headers[i]) < 0)
      return false;

  if (kest_seek(output, tdata->shstrtab_hdr.sh_offset, SEEK_SET) != 0 ||
      !strtab_emit(output, od->shstrtab))
    return false;
  elf_release_output(output);

  // Counts that do not fit the ELF header live in the null header.
  elf_shdr *null_header = tdata->section_headers[0];
  if (tdata->header.e_shnum >= SHN_LORESERVE) null_header->sh_size = tdata->header.e_shnum;
  if (tdata->header.e_shstrndx >= SHN_LORESERVE) null_header->sh_link = tdata->header.e_shstrndx;
  if (tdata->header.e_phnum >= PN_XNUM) null_header->sh_info = tdata->header.e_phnum;

  uint64_t table_size = (uint64_t)tdata->section_header_count * ELF32_SIZEOF_SHDR;
  uint8_t *table = (uint8_t *)kest_heap_alloc(table_size);
  if (!table) return false;
  for (uint32_t i = 0; i < tdata->section_header_count; i++)
    put_section_header(t, tdata->section_headers[i], table + (uint64_t)i * ELF32_SIZEOF_SHDR);
  bool ok = write_at(output, od->section_headers_offset, table, table_size);
  std::free(table);
  if (!ok) return false;

  if (od->segment_count) {
    uint64_t phdr_size = (uint64_t)od->segment_count * ELF32_SIZEOF_PHDR;
    uint8_t *phdrs = (uint8_t *)kest_heap_alloc(phdr_size);
    if (!phdrs) return false;
    for (uint32_t i = 0; i < od->segment_count; i++)
      put_program_header(t, &od->program_headers[i], phdrs + (uint64_t)i * ELF32_SIZEOF_PHDR);
    ok = write_at(output, ELF32_SIZEOF_EHDR, phdrs, phdr_size);
    std::free(phdrs);
    if (!ok) return false;
  }

  uint8_t header[ELF32_SIZEOF_EHDR];
  put_file_header(output, tdata, header);
  if (!write_at(output, 0, header, sizeof header)) return false;
  od->contents_written = true;
  if (od->after_write && !od->after_write(output)) return false;
  return true;
}

// Lets an output section inherit the type of an input section, so that make_section_header need
// not guess it from flags. Only an unset type is replaced, so the first input with a type decides.
// Group sections pass nothing on.
bool elf_init_section_private(kest *input, kest_section *input_section, kest *output,
                              kest_section *output_section, link_context *) {
  if (!is_elf_output(output) || !input || !input->target || input->target->family != FAMILY_ELF)
    return true;
  elf_section_data *from = elf_section_data_of(input_section);
  elf_section_data *to = elf_section_data_of(output_section);
  if (!from || !to || to->this_hdr.sh_type != SHT_NULL) return true;
  if (from->this_hdr.sh_type != SHT_GROUP) to->this_hdr.sh_type = from->this_hdr.sh_type;
  return true;
}

bool elf_copy_section_private(kest *input, kest_section *input_section, kest *output,
                              kest_section *output_section) {
  if (!input || !input->target || input->target->family != FAMILY_ELF || !is_elf_output(output))
    return true;
  elf_section_data *from = elf_section_data_of(input_section);
  elf_section_data *to = elf_section_data_of(output_section);
  if (!from || !to || from == to) return true;
  to->this_hdr = from->this_hdr;
  to->linked_to = from->linked_to;
  return true;
}

// May be called more than once, since the pointer is cleared after the table is freed.
// plan_file_layout also accepts a missing table and makes a new one.
void elf_release_output(kest *output) {
  if (!is_elf_output(output)) return;
  elf_output_data *od = elf_tdata(output)->output_data;
  if (od && od->shstrtab) {
    strtab_free(od->shstrtab);
    od->shstrtab = nullptr;
  }
}

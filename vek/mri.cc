// MRI-compatible scripts: the recorded commands and their application to
// the layout.
#include "vek/mri.h"

#include <cstring>
#include <strings.h>

#include "vek/vekexp.h"
#include "vek/veklang.h"
#include "vek/vekmsg.h"

namespace {

struct mri_settings {
  name_list *addressed; // names that SECT gave an address
  name_list *order;
  name_list **order_tail; // null while `order` is empty
  name_list *absolute;
  section_alias *aliases;
  section_alignment_rule *rules;
  expr_node *base;
  const char *format;
  uint32_t truncate;
  bool recorded;
};
mri_settings mri;

name_list *new_name(const char *name, name_list *next) {
  auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
  n->name = name;
  n->next = next;
  return n;
}

bool listed(const name_list *list, const char *name) {
  for (; list; list = list->next)
    if (std::strcmp(list->name, name) == 0) return true;
  return false;
}

section_alignment_rule *rule_for(const char *name) {
  for (section_alignment_rule *r = mri.rules; r; r = r->next)
    if (std::strcmp(r->name, name) == 0) return r;
  auto *r = static_cast<section_alignment_rule *>(stat_alloc(sizeof(section_alignment_rule)));
  *r = {mri.rules, name, nullptr, nullptr};
  mri.rules = r;
  return r;
}

// An alignment is checked where the script gives it, so that the message
// names the script's line.
bool power_of_two(expr_node *alignment, const char *what) {
  uint32_t n = eval_integer(alignment, 1, what);
  if ((n & (n - 1)) == 0) return true;
  report_error(vek_text("%X%P:%S: %s 0x%v is not a power of two\n"), what, n);
  return false;
}

} // namespace

void mri_section_address(const char *name, expr_node *address) {
  if (listed(mri.addressed, name)) return;
  mri.addressed = new_name(name, mri.addressed);
  set_section_address(name, address, nullptr);
}

void mri_align(const char *name, expr_node *alignment) {
  if (!power_of_two(alignment, "section alignment")) return;
  rule_for(name)->alignment = alignment;
  mri.recorded = true;
}

void mri_alignmod(const char *name, expr_node *alignment) {
  if (!power_of_two(alignment, "subsection alignment")) return;
  rule_for(name)->input_alignment = alignment;
  mri.recorded = true;
}

void mri_base(expr_node *address) {
  mri.base = address;
  mri.recorded = true;
}

void mri_order(const char *name) {
  if (!mri.order_tail) mri.order_tail = &mri.order;
  *mri.order_tail = new_name(name, nullptr);
  mri.order_tail = &(*mri.order_tail)->next;
  mri.recorded = true;
}

void mri_alias(const char *output_name, const char *input_name) {
  auto *a = static_cast<section_alias *>(stat_alloc(sizeof(section_alias)));
  *a = {mri.aliases, input_name, output_name};
  mri.aliases = a;
  mri.recorded = true;
}

void mri_absolute(const char *name) {
  if (!listed(mri.absolute, name)) mri.absolute = new_name(name, mri.absolute);
  mri.recorded = true;
}

void mri_truncate(uint32_t length) {
  mri.truncate = length;
  mri.recorded = true;
}

void mri_format(const char *name) {
  mri.format = strcasecmp(name, "S") == 0 ? "srec" : name;
  mri.recorded = true;
}

void mri_set_segments() {
  // BASE moves the text segment, like -Ttext-segment (which, given too,
  // has the last word).  Scripts read SEGMENT_START as they are parsed, so
  // this comes before the built-in script.
  if (!mri.base) return;
  for (segment_start_entry *seg = segment_start_list; seg; seg = seg->next)
    if (std::strcmp(seg->name, "text-segment") == 0) return;
  add_segment_start("text-segment", eval_absolute_integer(mri.base, 0, "BASE"));
}

void mri_forget() {
  mri = mri_settings{};
}

void mri_finish() {
  if (!mri.recorded) {
    // SECT alone records nothing to apply, but its names live in the
    // statement arena and must not outlive it.
    mri_forget();
    return;
  }
  if (mri.rules) {
    // The statements the scripts made take their alignment now; orphans
    // take theirs when they are placed.
    section_alignment_rule *last = mri.rules;
    while (last->next)
      last = last->next;
    last->next = lang.alignment_rules;
    lang.alignment_rules = mri.rules;
    for (section_alignment_rule *r = mri.rules; r; r = r->next)
      for (output_section_statement *os = output_section_first_of_name(r->name); os;
           os = output_section_next_of_name(os))
        apply_alignment_rules(os);
  }
  for (section_alias *a = mri.aliases; a;) {
    section_alias *next = a->next;
    a->next = lang.aliases;
    lang.aliases = a;
    a = next;
  }
  for (name_list *n = mri.absolute; n;) {
    name_list *next = n->next;
    n->next = lang.kept_output_sections;
    lang.kept_output_sections = n;
    n = next;
  }
  if (mri.truncate) lang.orphan_name_limit = mri.truncate;
  if (mri.order) order_output_sections(mri.order);
  // FORMAT wins over the built-in script's OUTPUT_FORMAT, not over --oformat.
  if (mri.format && !lang.output_target_from_cmdline) lang.output_target = mri.format;
  mri = mri_settings{};
}

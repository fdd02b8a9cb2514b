// Emulation dispatch: the table of emulations, the current one, and the
// helpers through which the front end calls a hook that may be absent.

#include "vek/vekemul.h"

#include <cstdlib>
#include <cstring>

#include "kest/linker.h"
#include "vek/vekfile.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Holds the emulation in force and forwards each emul_ call to the matching slot, giving a fixed
// answer where the slot is null. Slots without a result go through EMUL_RUN and the others through
// EMUL_CALL; both read current_emulation at the time of the call, so it must not be null. The
// generic_ functions are ready-made behaviours that work on the shared lang and link_info state.
const emulation_ops *const emulation_table[] = {&elf_i386_emulation};
const int emulation_count = sizeof(emulation_table) / sizeof(emulation_table[0]);

const emulation_ops *current_emulation = &elf_i386_emulation;

const emulation_ops *find_emulation(const char *name) {
  for (const emulation_ops *e : emulation_table)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

// The environment variable wins whenever it is set, and it is read anew on each call.
const char *generic_pick_default_target() {
  const char *target = getenv("KIVTARGET");
  return target ? target : current_emulation->target_vector_name;
}

// Calls the current emulation's `slot` with the arguments, or answers the
// given default when the slot is empty.
#define EMUL_CALL(slot, otherwise, ...)                                                            \
  (current_emulation->slot ? current_emulation->slot(__VA_ARGS__) : otherwise)
// The do/while wrapper makes the macro a single statement, so it can stand unbraced before an
// else.
#define EMUL_RUN(slot)                                                                             \
  do {                                                                                             \
    if (current_emulation->slot) current_emulation->slot();                                        \
  } while (0)

void emul_prepare_parse() {
  EMUL_RUN(prepare_parse);
}
void emul_finish_parse() {
  EMUL_RUN(finish_parse);
}
void emul_inputs_opened() {
  EMUL_RUN(inputs_opened);
}
void emul_prepare_allocation() {
  EMUL_RUN(prepare_allocation);
}
void emul_addresses_assigned() {
  EMUL_RUN(addresses_assigned);
}
void emul_finish_link() {
  EMUL_RUN(finish_link);
}
void emul_apply_output_arch() {
  EMUL_RUN(apply_output_arch);
}
void emul_define_symbols() {
  EMUL_RUN(define_symbols);
}
void emul_make_output_statements() {
  EMUL_RUN(make_output_statements);
}

// The flag is cleared before the call, so it has a defined value even when the slot is empty.
const char *emul_builtin_script(int *names_file) {
  *names_file = 0;
  return EMUL_CALL(builtin_script, nullptr, names_file);
}

bool emul_open_shared_library(const char *arch, search_dir *dir, input_statement *statement) {
  return EMUL_CALL(open_shared_library, false, arch, dir, statement);
}

output_section_statement *emul_orphan_placement(kest_section *section, const char *name,
                                                int constraint) {
  return EMUL_CALL(orphan_placement, nullptr, section, name, constraint);
}

bool emul_unclaimed_file(input_statement *statement) {
  return EMUL_CALL(unclaimed_file, false, statement);
}

bool emul_known_file(input_statement *statement) {
  return EMUL_CALL(known_file, false, statement);
}

bool emul_extra_library_search(input_statement *statement) {
  return EMUL_CALL(extra_library_search, false, statement);
}

// With an empty slot the caller gets its own pattern back, not null, so the result can be used
// without a test.
version_pattern *emul_version_pattern(version_pattern *pattern) {
  return EMUL_CALL(version_pattern_hook, pattern, pattern);
}

void generic_syslib_command(const char *) {
  report_info(vek_text("%S SYSLIB ignored\n"));
}

void generic_hll_command(const char *) {
  report_info(vek_text("%S HLL ignored\n"));
}

// The entry symbol is made undefined so that it can pull archive members,
// unless the command line gave a plain address.
void generic_finish_parse() {
  const char *entry = lang.entry_symbol;
  // An entry named only by the script counts just for executables; one from the command line
  // counts for every kind of output.
  if (!entry || !(link_info.build_executable || lang.entry_from_cmdline)) return;
  if (lang.entry_from_cmdline) {
    char *end;
    // Base 0 accepts decimal, octal and hex. "0x1000" is consumed to its end and is an address, so
    // nothing is made undefined; "start" or "12ab" leaves characters over and is taken as a
    // symbol.
    strtoul(entry, &end, 0);
    if (*entry && !*end) return;
  }
  add_undef(entry);
}

void generic_apply_output_arch() {
  apply_output_arch_to_output();
}

void generic_finish_link() {
  // A relocatable link skips the symbol fix-up.
  if (!link_info.emit_relocatable) fix_excluded_section_symbols(link_info.output_file, &link_info);
}

void generic_before_allocation() {
  if (!link_info.emit_relocatable) strip_empty_output_sections();
}

void generic_after_allocation() {
  relaxation_loop(false);
}

// The link pipeline: the phases of a link from creating the output handle
// to choosing the entry point, with the loading of inputs (scripts given as
// inputs, whole archives, group rescans) and the checks of loaded objects.

#include "vek/vekpipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linker.h"
#include "vek/plugin.h"
#include "vek/vekctor.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekfile.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekopts.h"
#include "vek/vekstats.h"
#include "vek/vekver.h"

#include "kest/elf-write.h"

namespace {

// Names collected by add_exclude_libs and compared in archive_excluded. load_symbols consults the
// list once for an archive, just before reading its symbols, so an entry added after that has no
// effect on that archive.
std::vector<const char *> exclude_libs_list;

// This has to be a macro, because __LINE__ must expand at the place of use for the abort to report
// where the check failed.
#define PIPE_INTERNAL_ERROR(function) internal_abort("vek/veklang", __LINE__, function)

// What the output path was before this run touched it: an input with the
// same device and inode would be destroyed by creating the output.
struct file_identity {
  // Stays false when the output path could not be examined. check_input_not_output then compares
  // nothing, since a device and inode of zero are placeholders and not an identity.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};
file_identity output_identity;
// Set once open_output_for_writing has succeeded, which turns later calls into no-ops.
// create_output_file clears it for a new handle.
bool output_created;

// Installed for a short time around calls whose own messages are unwanted. The caller saves the
// handler it replaces and puts it back straight afterwards.
void silent_error_handler(const char *, ...) {}

// These names carry no processor part. Their keys shrink to "elf32-" or "elf64-", which is a
// prefix of many real names, so without this test a generic format could be chosen for lack of a
// closer one.
bool is_generic_elf_name(const char *name) {
  static const char *const generic[] = {"elf32-big", "elf64-big", "elf32-little", "elf64-little"};
  for (const char *g : generic)
    if (std::strcmp(name, g) == 0) return true;
  return false;
}

// Lower case with the first "big" and the first "little" taken out.
std::string similarity_key(const char *name) {
  // Both "elf32-littlearm" and "elf32-bigarm" come out as "elf32-arm", so a pair that differs just
  // in byte order compares as equal.
  std::string key(name);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char *word : {"big", "little"}) {
    size_t at = key.find(word);
    if (at != std::string::npos) key.erase(at, std::strlen(word));
  }
  return key;
}

} // namespace

// How alike two format names are: equal leading characters once case and
// the byte-order words are set aside; identical names score ten times their
// length.
int target_name_similarity(const char *a, const char *b);
// Works on the keys and not on the raw names. "elf32-littlearm" against "elf32-bigarm" gives two
// equal keys of 9 characters and scores 90; against "elf32-bigmips" the keys share "elf32-" and
// score 6.
int target_name_similarity(const char *a, const char *b) {
  std::string x = similarity_key(a), y = similarity_key(b);
  // A common prefix can score no more than the length of the shorter key, so the factor of ten
  // puts a nonempty exact match above a partial match with the same name.
  if (x == y) return static_cast<int>(x.size()) * 10;
  size_t n = 0;
  while (n < x.size() && n < y.size() && x[n] == y[n])
    ++n;
  return static_cast<int>(n);
}

namespace {

// Travels through the target search as its untyped data pointer. best stays null until a candidate
// passes the filters, and apply_endian_request takes that null as "nothing found".
struct endian_search {
  const kest_target *original;
  kest_byte_order wanted;
  const kest_target *best;
  int best_score;
};

// Returns false in every case and leaves its result in the record, so a good match does not end
// the search before a better one is seen. Byte order, family and the generic names are filters;
// the score decides among what remains.
bool consider_endian_candidate(const kest_target *candidate, void *data) {
  auto *search = static_cast<endian_search *>(data);
  if (candidate->data_byte_order != search->wanted) return false;
  if (candidate->family != search->original->family) return false;
  if (is_generic_elf_name(candidate->name)) return false;
  int score = target_name_similarity(search->original->name, candidate->name);
  // The comparison is strict, so of several candidates with the same score the one met first is
  // kept.
  if (score > search->best_score) {
    search->best = candidate;
    search->best_score = score;
  }
  return false;
}

// The format of the first input that opens and is an object.
const char *first_input_target() {
  // Goes through the inputs in order of creation, not in the order of the statement tree. Archives
  // and scripts fail the object check and are passed over, and so is a file that did not open;
  // load_symbols comes back to each of them later.
  for (input_statement *s = input_file_chain.head; s; s = s->next_created) {
    if (!s->is_file) continue;
    open_input_file(s);
    if (!s->handle) continue;
    // This is the earliest point at which an input can be found to be the output file. It depends
    // on create_output_file having recorded the output's identity before it asks for a format.
    check_input_not_output(s->handle);
    if (kest_check_format(s->handle, FORMAT_OBJECT)) return s->handle->target->name;
  }
  return nullptr;
}

// Takes the first source that has an answer: the explicit output format, a TARGET in force, the
// first object among the inputs, and last the configured default.
const char *choose_output_target() {
  if (lang.output_target) return lang.output_target;
  // run_link_layout puts the default name into current_target before it walks the script, so a
  // value equal to the default does not show that a script chose it. The search then goes on to
  // the first input.
  if (lang.current_target && config.default_target_name &&
      std::strcmp(lang.current_target, config.default_target_name) != 0)
    return lang.current_target;
  if (const char *first = first_input_target()) return first;
  return config.default_target_name;
}

// -EB/-EL: the closest format of the requested byte order.
const char *apply_endian_request(const char *name) {
  // Without -EB or -EL the name passes through untouched. The same happens below when the target
  // already has the wanted order or its order is unknown.
  if (config.input_endian == ENDIAN_ANY) return name;
  const kest_target *target = kest_find_target(name, nullptr);
  // An unknown name is returned as it is, because create_output_file looks it up again and reports
  // it with the proper message.
  if (!target) return name;
  kest_byte_order wanted = config.input_endian == ENDIAN_BIG ? ORDER_BIG : ORDER_LITTLE;
  if (target->data_byte_order == wanted || target->data_byte_order == ORDER_UNKNOWN) return name;
  // A target that names its own counterpart settles the matter at once. The comparison of names is
  // the fallback for targets without such a link.
  if (target->opposite_order_target && target->opposite_order_target->data_byte_order == wanted)
    return target->opposite_order_target->name;
  // Starting at -1 lets a candidate with a score of 0 be accepted, so one that passes the filters
  // is preferred to none.
  endian_search search{target, wanted, nullptr, -1};
  kest_search_for_target(consider_endian_candidate, &search);
  if (search.best) return search.best->name;
  report_error(vek_text("%P: warning: could not find any targets that match endianness "
                        "requirement\n"));
  return name;
}

} // namespace

void add_exclude_libs(const char *list) {
  // Entries are separated by commas or colons.
  const char *start = list;
  // The loop has no end condition because the terminating zero must first close the last entry.
  // "libc:libm.a,,ALL" yields libc, libm.a and ALL; the empty entry between the two commas is
  // dropped by the p > start test.
  for (const char *p = list;; ++p) {
    if (*p == ',' || *p == ':' || *p == '\0') {
      // The std::string is a temporary that dies with this statement, so the list must hold the
      // duplicate and not a pointer into it.
      if (p > start) exclude_libs_list.push_back(stat_strdup(std::string(start, p).c_str()));
      if (!*p) break;
      start = p + 1;
    }
  }
}

void check_input_not_output(kest *input) {
  if (!input || !output_identity.known) return;
  struct stat status;
  if (kest_stat(input, &status) != 0) return;
  if (status.st_dev != output_identity.device || status.st_ino != output_identity.inode) return;
  // The output has not been created yet, so refusing leaves the input as it
  // was.
  report_error(vek_text("%P%F: output file %s is also the input file %s\n"),
               config.output_file_name, input->file_name);
}

void create_output_file(const char *name) {
  // Known before the first input is opened: choosing the format may open
  // one.
  struct stat status;
  output_identity = file_identity{};
  if (stat(name, &status) == 0) {
    output_identity.known = true;
    output_identity.device = status.st_dev;
    output_identity.inode = status.st_ino;
  }
  const char *format = apply_endian_request(choose_output_target());
  if (!kest_find_target(format, nullptr))
    report_error(vek_text("%P%F: target %s not found\n"), format);
  output_created = false;
  kest *output = kest_open_write_deferred(name, format);
  if (!output) {
    if (kest_get_error() == KERR_INVALID_TARGET)
      report_error(vek_text("%P%F: target %s not found\n"), format);
    report_error(vek_text("%P%F: cannot open output file %s: %E\n"), name);
  }
  link_info.output_file = output;
  // Nothing is on disk yet: the file is created under a temporary name on
  // first use, and takes its name only when the link has succeeded.

  if (!kest_set_format(output, FORMAT_OBJECT))
    report_error(vek_text("%P%F:%s: can not make object file: %E\n"), name);
  if (!output->target->set_arch_mach(output, static_cast<kest_arch>(output_arch.arch),
                                     output_arch.machine))
    report_error(vek_text("%P%F:%s: can not set architecture: %E\n"), name);
  link_info.symbol_table = output->target->create_link_table(output);
  if (!link_info.symbol_table) report_error(vek_text("%P%F: can not create hash table: %E\n"));
  emul_apply_output_arch();
  if (config.demand_paged_output && !link_info.emit_relocatable)
    output->file_flags |= FILE_DEMAND_PAGED;
  if (config.text_readonly) output->file_flags |= FILE_WRITE_PROTECTED_TEXT;
  if (link_info.native_format_compat) output->file_flags |= FILE_TRADITIONAL_FORMAT;
}

void open_output_for_writing() {
  kest *output = link_info.output_file;
  if (!output || output_created) return;
  // Every input is open by now; the first use of the handle creates the
  // file.
  // A failure is reported here, in the words for the output.
  struct stat status;
  kest_error_handler_fn saved = kest_set_error_handler(silent_error_handler);
  int result = kest_stat(output, &status);
  kest_set_error_handler(saved);
  if (result != 0) {
    if (kest_get_error() == KERR_NONE) kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot open output file %s: %E\n"), output->file_name);
  }
  output_created = true;
}

namespace {

// The last handle in the list has a null next_input like one that was never added, so it is
// recognised by the tail pointer. In a list A, B, the handle A has a successor and B is the one
// whose next_input the tail points to.
bool in_link_input_list(const kest *handle) {
  return handle->next_input || link_info.input_files_tail == &handle->next_input;
}

} // namespace

// Appends the statement to file_chain and its handle to the linker's input list, so both keep the
// same order. The handle must be open, must not be the output and must not be listed yet.
void add_loaded_file(input_statement *input) {
  kest *handle = input->handle;
  // Adding a handle twice would damage the list: appending A again to A, B makes B point back to
  // A, and a walk along the list would never end.
  if (!handle || in_link_input_list(handle) || handle == link_info.output_file)
    PIPE_INTERNAL_ERROR("add_loaded_file");
  input->next = nullptr;
  *file_chain.tail = input;
  file_chain.tail = &input->next;
  *link_info.input_files_tail = handle;
  link_info.input_files_tail = &handle->next_input;
  // The way back from a handle to its statement. input_of in the sizing code follows it from a
  // section to find out whether the file gives symbols only.
  handle->user_data = input;
  // Such a file contributes symbol values and no contents, so its sections take no part in the
  // search for duplicates below.
  if (input->symbols_only) {
    handle->target->just_symbols(handle, &link_info);
    return;
  }
  if (handle->file_flags & FILE_DYNAMIC) return;
  // Runs before load_symbols adds the object's symbols, so duplicate sections are dealt with by
  // then. It needs the table that run_link_layout sets up before opening inputs.
  for (kest_section *section = handle->sections; section; section = section->next)
    handle->target->section_already_linked(handle, section, &link_info);
}

namespace {

// --exclude-libs: does the archive's base name match an entry?
bool archive_excluded(const char *path) {
  // Only the last path component is compared, so an entry cannot select an archive by its
  // directory.
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t base_length = std::strlen(base);
  for (const char *entry : exclude_libs_list) {
    if (std::strcmp(entry, "ALL") == 0 || std::strcmp(entry, base) == 0) return true;
    size_t n = std::strlen(entry);
    // The entry may leave out the ".a". For "libc" and "libc.a" the lengths are 4 and 6, so the
    // test passes; "libc++.a" has 8 characters and fails. The length test comes first and keeps
    // base + n inside the string.
    if (base_length == n + 2 && std::strncmp(base, entry, n) == 0 &&
        std::strcmp(base + n, ".a") == 0)
      return true;
  }
  return false;
}

// Input scripts read so far, by file identity: a script that names itself,
// directly or through others, would otherwise be read without end.
std::map<std::pair<dev_t, ino_t>, std::vector<input_statement *>> input_scripts_read;

// Is `earlier` among the scripts that enclose `input`?
bool encloses(const input_statement *earlier, const input_statement *input) {
  if (earlier->script_depth >= input->script_depth) return false;
  const input_statement *p = input;
  while (p->script_depth > earlier->script_depth)
    p = p->named_by;
  return p == earlier;
}

// Groups of input scripts nest by recursion in every later walk of the
// statement tree; a chain deeper than this is refused, not left to
// overflow the stack.
constexpr uint32_t MAX_GROUP_NESTING = 1000;
uint32_t group_nesting = 0;

void check_input_script_loop(input_statement *input) {
  struct stat status;
  if (kest_stat(input->handle, &status) != 0) return;
  std::vector<input_statement *> &same = input_scripts_read[{status.st_dev, status.st_ino}];
  for (input_statement *earlier : same)
    if (encloses(earlier, input))
      report_error(vek_text("%P%F: %s: input scripts loop: %s names it again\n"), input->file_name,
                   input->named_by->file_name);
  same.push_back(input);
}

} // namespace

void forget_input_scripts() {
  input_scripts_read.clear();
  group_nesting = 0;
}

namespace {

// Reads a file that is no object as a linker script into `place`.
void read_input_as_script(input_statement *input, stmt_list *place) {
  check_input_script_loop(input);
  if (group_nesting > MAX_GROUP_NESTING)
    report_error(vek_text("%P%F: %s: groups of input scripts nested too deeply\n"),
                 input->file_name);
  kest_close(input->handle);
  input->handle = nullptr;

  FILE *saved_script = config.script_stream;
  int saved_mode = config.parser_mode;
  bool saved_sysrooted = lang.script_sysrooted;
  int saved_shared = config.search_shared_libs;
  int saved_as_needed = config.needed_only_if_used;
  int saved_add_needed = config.copy_needed_entries;
  int saved_whole = config.include_whole_archives;

  push_stat_ptr(place);
  lang.script_sysrooted = input->under_sysroot;
  config.search_shared_libs = input->allow_shared;
  config.needed_only_if_used = input->only_if_needed;
  config.copy_needed_entries = input->copy_needed;
  config.include_whole_archives = input->all_members;
  open_command_file(input->file_name);
  script_is_assumed = true;
  config.parser_mode = PARSE_LINKER_SCRIPT;
  input_statement *saved_reader = input_script_being_read;
  input_script_being_read = input;
  parse_script();
  input_script_being_read = saved_reader;
  script_is_assumed = false;
  pop_stat_ptr();
  // The scanner holds the script's whole text: its file is finished.
  if (config.script_stream && config.script_stream != saved_script)
    std::fclose(config.script_stream);

  config.script_stream = saved_script;
  config.parser_mode = saved_mode;
  lang.script_sysrooted = saved_sysrooted;
  config.search_shared_libs = saved_shared;
  config.needed_only_if_used = saved_as_needed;
  config.copy_needed_entries = saved_add_needed;
  config.include_whole_archives = saved_whole;
}

// Does `file` define a global symbol that the link has only seen
// referenced? Weak references and common definitions pull nothing, as with
// archive members.
bool defines_wanted_symbol(kest *file) {
  kest_symbol **symbols = kest_cached_symbol_table(file);
  if (!symbols || !link_info.symbol_table) return false;
  for (kest_symbol **p = symbols; *p; ++p) {
    const kest_symbol *symbol = *p;
    if (!(symbol->flags & (SYM_GLOBAL | SYM_WEAK)) || kest_is_und_section(symbol->section) ||
        kest_is_com_section(symbol->section))
      continue;
    link_hash_entry *entry =
        link_hash_lookup(link_info.symbol_table, symbol->name, false, false, true);
    if (entry && entry->type == LH_UNDEFINED) return true;
  }
  return false;
}

// A run of --start-lib objects is searched like one archive: until a pass
// over the run loads nothing more. Answers the run's last statement.
statement *load_lazy_run(statement *first) {
  statement *last = first;
  for (statement *t = first->next; t && t->kind == STMT_INPUT && stmt_as<input_statement>(t)->lazy;
       t = t->next)
    last = t;
  for (bool loaded = true; loaded;) {
    loaded = false;
    for (statement *t = first;; t = t->next) {
      auto *input = stmt_as<input_statement>(t);
      if (!input->symbols_read) {
        input->format = lang.current_target;
        if (!load_symbols(input, nullptr)) config.link_ok = 0;
        loaded |= input->symbols_read;
      }
      if (t == last) break;
    }
  }
  return last;
}

bool load_whole_archive(input_statement *input) {
  kest *archive = input->handle;
  bool loaded = true;
  for (kest *member = archive->target->open_next_member(archive, nullptr); member;
       member = archive->target->open_next_member(archive, member)) {
    // Recognition reads the member's sections, which joining the link
    // needs; a member that is no object may still be a plugin's.
    bool object = kest_check_format(member, FORMAT_OBJECT);
    if (!object && !plugins_active())
      report_error(vek_text("%F%B: member %B in archive is not an object\n"), archive, member);
    kest *substitute = nullptr;
    if (!link_info.callback_table->add_archive_element(&link_info, member, "--whole-archive",
                                                       &substitute))
      PIPE_INTERNAL_ERROR("load_symbols");
    if (!object && !substitute)
      report_error(vek_text("%F%B: member %B in archive is not an object\n"), archive, member);
    kest *added = substitute ? substitute : member;
    if (!added->target->add_symbols(added, &link_info)) {
      report_error(vek_text("%F%B: could not read symbols: %E\n"), member);
      loaded = false;
    }
  }
  return loaded;
}

} // namespace

// The first input statement whose file (or one of whose archive members) a
// plugin claimed: the plugins' real objects take its place in the order.
input_statement *first_claiming_input;

// Offers a file to the plugins; a claimed file enters the link as its
// placeholder.
bool load_claimed_file(input_statement *input) {
  kest *placeholder = claim_input(input->handle, input->file_name);
  if (!placeholder) return false;
  // The real file stays open with the plugin layer, which shows its bytes.
  input->handle = placeholder;
  input->claimed_by_plugin = true;
  if (!first_claiming_input) first_claiming_input = input;
  add_loaded_file(input);
  if (config.trace_inputs || config.trace_search) report_info("%I\n", input);
  if (!placeholder->target->add_symbols(placeholder, &link_info))
    report_error(vek_text("%F%B: could not read symbols: %E\n"), placeholder);
  input->symbols_read = true;
  return true;
}

bool load_symbols(input_statement *input, stmt_list *place) {
  if (input->symbols_read) return true;
  open_input_file(input);
  kest *handle = input->handle;
  if (!handle) return true; // reported as missing; the walk stops at its end
  check_input_not_output(handle);

  const char **matching = nullptr;
  bool is_archive = kest_check_format(handle, FORMAT_ARCHIVE);
  if (!is_archive && plugins_active() && load_claimed_file(input)) return true;
  if (!is_archive && !kest_check_format_matches(handle, FORMAT_OBJECT, &matching)) {
    kest_error error = kest_get_error();
    if (emul_unclaimed_file(input)) {
      std::free(matching);
      return true;
    }
    if (error == KERR_AMBIGUOUS) {
      kest_set_error(error);
      report_error(vek_text("%B: file not recognized: %E\n"), handle);
      report_error(vek_text("%B: matching formats:"), handle);
      for (const char **name = matching; name && *name; ++name)
        report_error(" %s", *name);
      std::free(matching);
      report_error("%F\n");
    }
    std::free(matching);
    if (error != KERR_NOT_RECOGNIZED || !place) {
      kest_set_error(error);
      report_error(vek_text("%F%B: file not recognized: %E\n"), handle);
    }
    read_input_as_script(input, place);
    input->symbols_read = true;
    return true;
  }
  std::free(matching);

  if (emul_known_file(input)) return true;
  // An object between --start-lib and --end-lib waits, as an archive
  // member would, until it defines a symbol that the link lacks.
  if (input->lazy && !is_archive && !defines_wanted_symbol(handle)) return true;

  if (!is_archive) {
    add_loaded_file(input);
    if (config.trace_inputs || config.trace_search) report_info("%I\n", input);
  } else {
    if (!exclude_libs_list.empty() && archive_excluded(handle->file_name)) handle->no_export = 1;
    if (input->all_members) {
      input->symbols_read = load_whole_archive(input);
      return input->symbols_read;
    }
  }
  size_t claimed_before = plugins_active() ? claimed_file_count() : 0;
  if (!handle->target->add_symbols(handle, &link_info))
    report_error(vek_text("%F%B: could not read symbols: %E\n"), handle);
  if (plugins_active() && !first_claiming_input && claimed_file_count() != claimed_before)
    first_claiming_input = input;
  input->symbols_read = true;
  return true;
}

// Finds a statement by the exact file name or creates one that is searched for, then makes sure
// its symbols are read. The result is null when that load reports failure.
input_statement *lookup_input(const char *name) {
  input_statement *found = nullptr;
  for (input_statement *s = input_file_chain.head; s && !found; s = s->next_created)
    if (s->file_name && std::strcmp(s->file_name, name) == 0) found = s;
  if (!found) found = new_input_statement(name, INPUT_SEARCH_FILE, config.default_target_name);
  if (found->is_file && !found->symbols_read && !load_symbols(found, nullptr)) return nullptr;
  return found;
}

namespace {

// Looks at the top level of the list alone, which is enough to tell a full layout script from a
// plain list of inputs.
bool has_output_sections(const stmt_list &list) {
  for (statement *s = list.head; s; s = s->next)
    if (s->kind == STMT_OUTPUT_SECTION) return true;
  return false;
}

// Walks `owner`'s statements; scripts read as inputs are spliced in after
// their input statement (fixing `owner`'s tail when they end the list).
void open_inputs_in(stmt_list *owner, bool force) {
  for (statement *s = owner->head; s; s = s->next) {
    switch (s->kind) {
    case STMT_INPUT: {
      auto *input = stmt_as<input_statement>(s);
      if (!input->is_file) break;
      if (input->lazy) {
        s = load_lazy_run(s);
        break;
      }
      input->format = lang.current_target;
      if (force && input->symbols_read && !input->all_members && input->handle &&
          input->handle->format == FORMAT_ARCHIVE)
        input->symbols_read = false;
      stmt_list added;
      stmt_list_init(&added);
      if (!load_symbols(input, &added)) config.link_ok = 0;
      if (!added.head) break;
      if (!has_output_sections(added)) {
        *added.tail = s->next;
        s->next = added.head;
        if (owner->tail == &s->next) owner->tail = added.tail;
      } else {
        report_error(vek_text("%P: warning: %s contains output sections; did you forget -T?\n"),
                     input->file_name);
        *current_list->tail = added.head;
        current_list->tail = added.tail;
      }
      break;
    }
    case STMT_WILD: {
      auto *wild = stmt_as<wild_statement>(s);
      const char *name = wild->file_name;
      if (name && !std::strpbrk(name, "*?[:")) lookup_input(name);
      open_inputs_in(&wild->body, force);
      break;
    }
    case STMT_OUTPUT_SECTION:
      open_inputs_in(&stmt_as<output_section_statement>(s)->body, force);
      break;
    case STMT_TARGET:
      lang.current_target = stmt_as<target_statement>(s)->format;
      break;
    case STMT_GROUP: {
      auto *group = stmt_as<group_statement>(s);
      link_hash_entry *before;
      ++group_nesting;
      do {
        before = link_info.symbol_table ? link_info.symbol_table->undefs_tail : nullptr;
        open_inputs_in(&group->body, true);
      } while (link_info.symbol_table && link_info.symbol_table->undefs_tail != before);
      --group_nesting;
      break;
    }
    case STMT_CONSTRUCTORS:
      open_inputs_in(&constructor_list, force);
      break;
    default:
      break;
    }
  }
}

} // namespace

void open_inputs(statement *list, bool force) {
  // The main list is handed over as its own record, so that a tail moved by a splice is corrected
  // in statement_list itself and not in a temporary copy.
  if (list == statement_list.head) {
    open_inputs_in(&statement_list, force);
  } else {
    // A free-standing chain has no list record of its own; its tail is
    // found by walking.
    stmt_list owner;
    owner.head = list;
    owner.tail = &owner.head;
    while (*owner.tail)
      owner.tail = &(*owner.tail)->next;
    open_inputs_in(&owner, force);
  }
  // Missing files are just noted during the walk, so one run can report several of them before it
  // stops here.
  if (input_file_missing) report_error("%F");
}

namespace {

// The top-level statement that is, or holds, `target`.
statement *top_level_holder(statement *target) {
  struct finder {
    static bool holds(statement *s, statement *target) {
      if (s == target) return true;
      stmt_list *body = nullptr;
      if (s->kind == STMT_GROUP)
        body = &stmt_as<group_statement>(s)->body;
      else if (s->kind == STMT_OUTPUT_SECTION)
        body = &stmt_as<output_section_statement>(s)->body;
      else if (s->kind == STMT_WILD)
        body = &stmt_as<wild_statement>(s)->body;
      for (statement *inner = body ? body->head : nullptr; inner; inner = inner->next)
        if (holds(inner, target)) return true;
      return false;
    }
  };
  for (statement *s = statement_list.head; s; s = s->next)
    if (finder::holds(s, target)) return s;
  return nullptr;
}

// The plugins' all-symbols-read step: the objects they add go where the
// first claimed file was, are loaded, and the archives after them are
// searched again for what the new code needs (helpers that code generation
// calls, which no placeholder mentioned).
void load_plugin_objects() {
  statement **former_end = statement_list.tail;
  push_stat_ptr(&statement_list);
  int result = call_all_symbols_read();
  pop_stat_ptr();
  if (result != 0)
    report_error(vek_text("%P%F: %s: plugin reported error after all symbols read\n"),
                 failed_plugin());
  statement *added = *former_end;
  if (!added) return;
  statement *holder =
      first_claiming_input ? top_level_holder(&first_claiming_input->header) : nullptr;
  if (holder && holder->next != added) {
    statement **added_tail = statement_list.tail;
    *former_end = nullptr;
    statement_list.tail = former_end;
    *added_tail = holder->next;
    holder->next = added;
    if (!*added_tail) statement_list.tail = added_tail;
  }
  open_inputs(added, true);
}

// The architecture check and processor-flag merge of every loaded object.
void check_loaded_objects() {
  kest *output = link_info.output_file;
  bool relocating = link_info.emit_relocatable || link_info.keep_relocs_in_output;
  for (input_statement *s = file_chain.head; s; s = s->next) {
    kest *input = s->handle;
    if (!input) continue;
    const arch_record *compatible =
        kest_arch_compatible(input, output, config.accept_unknown_arch != 0);
    // Relocations have meaning within one target family. They matter when they are to be carried
    // into the output, so a final link without kept relocations does not come in here.
    if (relocating && (!compatible || input->target->family != output->target->family) &&
        (input->file_flags & FILE_HAS_RELOCS))
      report_error(vek_text("%P%F: Relocatable linking with relocations from format %s (%B) to "
                            "format %s (%B) is not supported\n"),
                   input->target->name, input, output->target->name, output);
    // An incompatible object never reaches the flag merge. If mismatch warnings are off it is
    // skipped without a word.
    if (!compatible) {
      if (config.warn_arch_mismatch)
        report_error(vek_text("%P%X: %s architecture of input file `%B' is incompatible with %s "
                              "output\n"),
                     kest_arch_printable(input->arch->arch, input->arch->machine), input,
                     kest_arch_printable(output->arch->arch, output->arch->machine));
      continue;
    }
    if (!input->sections) continue;
    // With warnings off the merge still takes place, because the output needs the combined flags;
    // just its messages and its result are ignored.
    if (!config.warn_arch_mismatch) {
      kest_error_handler_fn saved = kest_set_error_handler(silent_error_handler);
      output->target->merge_file_private(input, output);
      kest_set_error_handler(saved);
    } else if (!output->target->merge_file_private(input, output)) {
      report_error(vek_text("%P%X: failed to merge target specific data of file %B\n"), input);
    }
  }
}

// Runs before the inputs are opened, so that archive members defining these names are pulled in as
// if an object had referred to them.
void enter_undefined_names() {
  for (name_list *n = undef_list; n; n = n->next) {
    link_hash_entry *h = link_hash_lookup(link_info.symbol_table, n->name, true, false, true);
    if (!h) report_error(vek_text("%P%F: kest_link_hash_lookup failed: %E\n"));
    // Only a fresh entry is changed. A name listed twice is already LH_UNDEFINED the second time
    // and is not put on the undefined list again.
    if (h->type == LH_NEW) {
      h->type = LH_UNDEFINED;
      h->undef_owner = nullptr;
      link_add_undef(link_info.symbol_table, h);
    }
  }
}

// The roots are the entry symbol, if one was named, followed by the names that must be defined.
// The default entry name used by set_entry_point is not among them.
void set_gc_roots() {
  link_name_list **tail = &link_info.gc_roots;
  *tail = nullptr;
  auto add = [&tail](const char *name) {
    auto *item = static_cast<link_name_list *>(stat_alloc(sizeof(link_name_list)));
    item->name = name;
    *tail = item;
    tail = &item->next;
  };
  if (lang.entry_symbol) add(lang.entry_symbol);
  for (name_list *n = undef_list; n; n = n->next)
    add(n->name);
}

// Looks for the statement that creates the output before any input is loaded. TARGET statements on
// the way are applied, because choose_output_target considers the one in force at that moment.
void walk_for_output(statement *s) {
  for (; s; s = s->next) {
    switch (s->kind) {
    case STMT_OUTPUT: {
      if (link_info.output_file) PIPE_INTERNAL_ERROR("run_link_layout");
      create_output_file(config.output_file_name);
      break;
    }
    case STMT_TARGET:
      lang.current_target = stmt_as<target_statement>(s)->format;
      break;
    case STMT_OUTPUT_SECTION:
      walk_for_output(stmt_as<output_section_statement>(s)->body.head);
      break;
    case STMT_WILD:
      walk_for_output(stmt_as<wild_statement>(s)->body.head);
      break;
    case STMT_GROUP:
      walk_for_output(stmt_as<group_statement>(s)->body.head);
      break;
    default:
      break;
    }
  }
}

bool is_debugging_section(const kest_section *section) {
  return section->flags & SF_DEBUG;
}

void prepare_gc() {
  // Sections to be kept are marked before the sweep, which would otherwise be free to discard
  // them.
  mark_keep_sections();
  // Exclusion marks are taken off before the sweep and not after it, since afterwards this loop
  // would bring back what the sweep had just discarded.
  if (link_info.emit_relocatable)
    for (input_statement *s = file_chain.head; s; s = s->next)
      if (s->handle)
        for (kest_section *section = s->handle->sections; section; section = section->next)
          if (!is_debugging_section(section)) section->flags &= ~SF_EXCLUDE;
  if (link_info.remove_unused_sections)
    link_info.output_file->target->sweep_sections(link_info.output_file, &link_info);
}

constexpr uint32_t PT_INTERP_TYPE = 3;

void record_phdrs() {
  if (!phdr_list) return;
  kest *output = link_info.output_file;
  // Each header makes its own pass over the output sections. A section without a list of headers
  // inherits the latest list before it, so .rodata following a .text assigned to `text' goes into
  // `text' as well.
  for (phdr_record *p = phdr_list; p; p = p->next) {
    std::vector<kest_section *> sections;
    sections.reserve(10);
    phdr_name_list *last = nullptr;
    for (output_section_statement *os = output_section_list; os; os = os->next) {
      if (os->condition < 0) continue;
      phdr_name_list *names = os->phdr_names;
      if (names) {
        last = names;
      } else {
        // Inheritance is limited to sections that occupy memory in the loaded image. A PT_INTERP
        // header takes only sections that name it, or it would cover everything placed after the
        // interpreter's section.
        kest_section *out = os->out_section;
        if (!out || !(out->flags & SF_ALLOC) || os->sectype == SECTYPE_NOLOAD ||
            p->type == PT_INTERP_TYPE)
          continue;
        // Sections at the start may come before the first list. They borrow it from the first
        // later section that has one; if there is none at all, nothing can be assigned.
        if (!last) {
          for (output_section_statement *later = os->next; later && !last; later = later->next)
            if (later->condition >= 0 && later->phdr_names) last = later->phdr_names;
          if (!last) report_error(vek_text("%F%P: no sections assigned to phdrs\n"));
        }
        names = last;
      }
      for (; names; names = names->next) {
        if (std::strcmp(names->name, p->name) != 0) continue;
        // Marked even when the statement has no output section, since the check at the end asks
        // whether the header exists and not whether it has contents.
        names->used = true;
        if (os->out_section) sections.push_back(os->out_section);
      }
    }
    // Whether flags or a load address were written is passed on separately, so an absent value is
    // not confused with an explicit 0.
    uint32_t flags = p->flags ? eval_address(p->flags, 0, "phdr flags") : 0;
    uint32_t at = p->load_address ? eval_address(p->load_address, 0, "phdr load address") : 0;
    if (!record_phdr(output, p->type, p->flags != nullptr, flags, p->load_address != nullptr, at,
                     p->with_file_header, p->phdr_names, static_cast<uint32_t>(sections.size()),
                     sections.data()))
      report_error(vek_text("%F%P: kest_record_phdr failed: %E\n"));
  }
  // This can be judged only after all headers have been handled. NONE is exempt because it says
  // that the section belongs to no header.
  for (output_section_statement *os = output_section_list; os; os = os->next)
    for (phdr_name_list *names = os->phdr_names; names; names = names->next)
      if (!names->used && std::strcmp(names->name, "NONE") != 0)
        report_error(vek_text("%X%P: section `%s' assigned to non-existent phdr `%s'\n"), os->name,
                     names->name);
}

// --require-defined: each named symbol must have a definition once the
// link is laid out (scripts may define it too).
void check_required_symbols() {
  for (const char *name : required_symbols) {
    link_hash_entry *h = link_hash_lookup(link_info.symbol_table, name, false, false, true);
    while (h && (h->type == LH_INDIRECT || h->type == LH_WARNING))
      h = h->link;
    if (!h || (h->type != LH_DEFINED && h->type != LH_DEFWEAK && h->type != LH_COMMON))
      report_error(vek_text("%X%P: required symbol `%s' not defined\n"), name);
  }
}

void set_entry_point() {
  kest *output = link_info.output_file;
  // A missing entry is normal in a relocatable or shared output, so a warning is given there only
  // if the user named the entry on the command line.
  bool warn = true;
  if ((link_info.emit_relocatable && !link_info.remove_unused_sections) ||
      (link_info.build_shared && !link_info.build_executable))
    warn = lang.entry_from_cmdline;
  if (link_info.emit_relocatable && link_info.remove_unused_sections && !lang.entry_symbol &&
      !undef_list)
    report_error(vek_text("%P%F: gc-sections requires either an entry or an undefined symbol\n"));
  const char *name = lang.entry_symbol;
  if (!name) {
    name = lang.default_entry ? lang.default_entry : "start";
    // Nobody asked for the default name, so its absence is not worth a warning.
    warn = false;
  }
  link_hash_entry *h = link_hash_lookup(link_info.symbol_table, name, false, false, true);
  // A symbol whose section was left out of the output has no address there. The code then goes on
  // as if the symbol had not been found.
  if (h && (h->type == LH_DEFINED || h->type == LH_DEFWEAK) && h->def_section &&
      h->def_section->output_section) {
    kest_section *section = h->def_section;
    // A symbol's value counts from its input section. With value 0x10, that section at offset
    // 0x200 and the output section at 0x8000, the entry becomes 0x8210.
    output->entry_address =
        h->def_value + section->output_section->address + section->output_offset;
    return;
  }
  uint32_t number;
  // Tried after the symbol lookup, so a symbol that happens to be spelled like a number wins.
  if (parse_entry_number(name, &number)) {
    output->entry_address = number;
    return;
  }
  kest_section *text = kest_section_by_name(output, ".text");
  if (text) {
    if (warn)
      report_error(vek_text("%P: warning: cannot find entry symbol %s; defaulting to %V\n"), name,
                   text->address);
    output->entry_address = text->address;
  } else if (warn) {
    report_error(vek_text("%P: warning: cannot find entry symbol %s; not setting start "
                          "address\n"),
                 name);
  }
}

} // namespace

// Accepts the text only if the whole of it is a number; *value is left alone otherwise. Base 0
// means that "0x8000" is hexadecimal and "010" is octal, that is 8.
bool parse_entry_number(const char *text, uint32_t *value) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  // strtoull itself would accept a sign or a leading blank, and would turn "-1" into a huge value,
  // so these are turned away by looking at the first character.
  if (errno || *end || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

namespace {

void read_inputs() {
  phase_timer timer(PHASE_READING);
  if (link_info.dynamic_list_tree) finish_pattern_head(&link_info.dynamic_list_tree->head);
  lang.current_target = config.default_target_name;
  walk_for_output(statement_list.head);
  if (!link_info.output_file) create_output_file(config.output_file_name);
  kest *output = link_info.output_file;
  uint32_t octets = kest_octets_per_byte(output);
  if (octets == 0 || (octets & (octets - 1)) != 0) PIPE_INTERNAL_ERROR("run_link_layout");
  set_octets_shift(octets);
  emul_make_output_statements();
  enter_undefined_names();
  if (!kest_section_already_linked_table_init())
    report_error(vek_text("%P%F: Failed to create hash table\n"));
  lang.current_target = config.default_target_name;
  preload_input_files();
  open_inputs(statement_list.head, false);
  if (plugins_active()) load_plugin_objects();
  set_gc_roots();
  emul_inputs_opened();
  kest_section_already_linked_table_free();
  check_loaded_objects();
  if (config.exports_version) make_exports_version(config.exports_version);
}

void collect_garbage() {
  phase_timer timer(PHASE_GC_MERGE);
  make_constructor_sets();
  prepare_gc();
  if (!config.no_define_commons && (!link_info.emit_relocatable || config.define_commons))
    allocate_commons();
}

void map_sections() {
  phase_timer timer(PHASE_MAPPING);
  apply_sort_option();
  map_input_sections(&statement_list, abs_output_section);
  process_insert_statements();
  assign_orphans();
  release_mapping_indexes();
}

void merge_output_sections() {
  phase_timer timer(PHASE_GC_MERGE);
  if (link_info.emit_relocatable) return;
  kest *output = link_info.output_file;
  output->target->merge_sections(output, &link_info);
  if (kest_section *text = kest_section_by_name(output, ".text")) {
    if (config.text_readonly)
      text->flags |= SF_READONLY;
    else
      text->flags &= ~SF_READONLY;
  }
}

void size_and_assign() {
  phase_timer timer(PHASE_SIZING);
  kest *output = link_info.output_file;
  emul_prepare_allocation();
  record_phdrs();
  if (link_info.make_relro && !link_info.emit_relocatable) check_relro_range();
  sizing_driver(nullptr, config.relax_state != 0);
  emul_addresses_assigned();
  if (!link_info.emit_relocatable) set_startof_symbols();
  expr_eval.stage = EVAL_FINAL;
  assignment_pass();
  emul_finish_link();
  if (config.check_overlaps != 0 && output->section_count > 1) check_load_overlaps();
  set_entry_point();
  check_required_symbols();
}

} // namespace

void run_link_layout() {
  read_inputs();
  collect_garbage();
  map_sections();
  merge_output_sections();
  size_and_assign();
}

// The driver: start-up, the link as a list of steps, shutdown, and the front
// end's link callbacks.

#include "vek/vekmain.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libintl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kest/elf.h"
#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/paths.h"
#include "support/replace.h"
#include "vek/mri.h"
#include "vek/plugin.h"
#include "vek/vekemul.h"
#include "vek/vekfile.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmap.h"
#include "vek/vekmsg.h"
#include "vek/vekopts.h"
#include "vek/vekpipe.h"
#include "vek/vekstats.h"
#include "vek/vekver.h"
#include "vek/vekwrite.h"

// Carries one link from start-up to exit. vek_run fills the shared globals config and link_info
// with defaults, picks the emulation, parses the command line into queued requests and replays
// them in order as statements and scripts. It then reads a default script if none was named, lays
// out and writes the output, and leaves through exit_with_hooks. The steps pass results to each
// other mostly through those two globals, so their order matters: defaults come before options,
// and script parsing before the output checks. The exit hook uses the same globals to decide
// whether to delete an unfinished output.
extern char __data_start; // start of the program's static data (glibc)

vek_config config;
link_context link_info;

namespace {

const char default_target_triplet[] = "i686-unknown-kiv0.3";

const char *named_input_of(const char *path);

// User plus system time of this process, so time spent waiting is not counted. For example, 1.25 s
// user and 0.5 s system give 1750000. A failed getrusage yields 0 instead of an error, since the
// result only feeds the statistics.
int64_t cpu_time_microseconds() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto micros = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

} // namespace

// Loads the plugins named by -plugin, in order, each with the -plugin-opt
// strings that followed it, and starts them.
static void load_plugins() {
  for (const plugin_request &request : plugin_requests) {
    if (add_plugin(request.path) != 0) report_error(vek_text("%P%F: bad -plugin option\n"));
    for (const char *option : request.options)
      if (add_plugin_option(option) != 0) report_error(vek_text("%P%F: bad -plugin-opt option\n"));
  }
  if (start_plugins() != 0)
    report_error(vek_text("%P%F: %s: error loading plugin\n"), failed_plugin());
}

void set_default_settings() {
  config = vek_config{};
  link_info = link_context{};
  link_info.permit_undefined_version = 1;
  link_info.keep_memory_cache = 1;
  link_info.combine_dyn_relocs = 1;
  // Read-only after relocation, as this host's toolchain hardening expects.
  link_info.make_relro = 1;
  // Headers and read-only data not executable, as this host's toolchain
  // lays images out.
  link_info.separate_code = 1;
  link_info.strip_discarded_syms = 1;
  link_info.want_sysv_hash = 1;
  link_info.path_separator = ':';
  link_info.callback_table = &vek_link_callbacks;
  link_info.input_files_tail = &link_info.input_files;
  link_info.init_symbol_name = "_init";
  link_info.fini_symbol_name = "_fini";
  link_info.relax_pass_count = 1;
  link_info.reserved_dynamic_tags = 5;
  config.demangle_names = std::getenv("PLYX_NO_DEMANGLE") == nullptr;
}

namespace {

// The emulation named on the command line: the last "-m NAME" or "-mNAME",
// except the words that other targets' assemblers use.
const char *emulation_from_arguments(int argc, char **argv) {
  static const char *const skipped[] = {"-mips1",  "-mips2",    "-mips3",  "-mips4",    "-mips5",
                                        "-mips32", "-mips32r2", "-mips64", "-mips64r2", "-m486"};
  // The environment supplies the starting choice, and any accepted -m argument below replaces it.
  const char *env = std::getenv("VEKEMULATION");
  const char *name = env ? env : "elf_i386";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-m", 2) != 0) continue;
    if (argv[i][2] == '\0') {
      if (i + 1 >= argc) report_error(vek_text("%P%F: missing argument to -m\n"));
      // Consumes the following argument too, so the name is not itself examined as an option. With
      // "-m elf_i386 -mother" the first form sets elf_i386, then the joined form replaces it with
      // "other".
      name = argv[++i];
      continue;
    }
    // Skipped words must match in full. They leave the name found so far untouched instead of
    // resetting it to the default.
    bool skip = false;
    for (const char *word : skipped)
      skip = skip || std::strcmp(argv[i], word) == 0;
    if (!skip) name = argv[i] + 2;
  }
  return name;
}

// Page sizes of the default target; only ELF targets page their output.
void read_target_page_sizes() {
  const kest_target *target = kest_find_target(config.default_target_name, nullptr);
  // The family test must precede the cast below, because format_private is read as an elf_backend
  // only for ELF targets. In the other cases the page sizes in config stay as they were.
  if (!target || target->family != FAMILY_ELF || !target->format_private) return;
  const auto *backend = static_cast<const elf_backend *>(target->format_private);
  config.max_page_size = backend->max_page_size;
  config.common_page_size = backend->common_page_size;
}

// Whether a linker script (-T with SECTIONS) has been read; otherwise the default
// script or the emulation's built-in one is read.
bool linker_script_read;

// Set when a script uses INSERT: such a script adds to the default script
// instead of replacing it.
bool script_has_insert;

// Parses the file `name` as what `mode` says, at this point of the link.
// Version scripts, dynamic lists, scripts with INSERT, scripts without
// SECTIONS (only INPUT, GROUP, settings or assignments) and MRI scripts
// (which adjust the layout, vek/mri) do not stand as "the" linker script:
// the default layout still applies to them.
void parse_script_file(const char *name, int mode) {
  FILE *previous = config.script_stream;
  if (mode == PARSE_LINKER_SCRIPT) config.previous_script_stream = previous;
  script_has_insert = false;
  uint32_t sections_before = lang.sections_commands;
  open_command_file(name);
  config.parser_mode = mode;
  parse_script();
  bool lays_out = lang.sections_commands != sections_before;
  bool replaces_default = mode == PARSE_LINKER_SCRIPT && lays_out && !script_has_insert;
  if (replaces_default)
    linker_script_read = true;
  else
    config.script_stream = previous;
}

// Parses one --defsym expression from memory. lex_string and parsing_defsym are set only for the
// duration of the parse and cleared afterwards, so later scripts are not treated as command-line
// text.
void parse_defsym(const char *text) {
  config.lex_string = text;
  config.parsing_defsym = 1;
  redirect_to_string(text);
  config.parser_mode = PARSE_DEFSYM;
  parse_script();
  config.parsing_defsym = 0;
  config.lex_string = nullptr;
}

// Turns the queued command-line requests into statements, scripts and
// search settings, in command-line order, each with the option state of
// its own position.
void apply_statement_requests() {
  for (const statement_request &request : statement_requests.requests) {
    restore_request_state(request.state);
    if (lang_apply_statement_request(request)) continue;
    switch (request.kind) {
    case REQ_FORMAT:
      add_target(request.name);
      break;
    case REQ_SEARCH_DIR:
      add_search_dir(request.name, true);
      break;
    case REQ_ARCHITECTURE:
      add_arch(request.name);
      break;
    case REQ_LINKER_SCRIPT:
      parse_script_file(request.name, PARSE_LINKER_SCRIPT);
      break;
    case REQ_MRI_SCRIPT:
      parse_script_file(request.name, PARSE_MRI_SCRIPT);
      break;
    case REQ_VERSION_SCRIPT:
      parse_script_file(request.name, PARSE_VERSION_SCRIPT);
      break;
    case REQ_DYNAMIC_LIST:
      parse_script_file(request.name, PARSE_DYNAMIC_LIST);
      break;
    case REQ_DYNAMIC_LIST_PATTERN:
      append_dynamic_list(new_version_pattern(nullptr, request.name, nullptr, false));
      break;
    case REQ_DYNAMIC_LIST_CPP_NEW:
      add_cxx_new_dynamic_list();
      break;
    case REQ_DYNAMIC_LIST_CPP_TYPEINFO:
      add_cxx_typeinfo_dynamic_list();
      break;
    case REQ_DEFSYM:
      parse_defsym(request.name);
      break;
    case REQ_EXCLUDE_LIBS:
      add_exclude_libs(request.name);
      break;
    default:
      break;
    }
  }
  restore_request_state(statement_requests.final_state);
}

// The default script (-dT) or else the emulation's built-in one, when no
// linker script was named. Returns the built-in text for --verbose.
const char *read_default_script() {
  if (!linker_script_read && config.default_script_file) {
    open_default_command_file(config.default_script_file);
    config.parser_mode = PARSE_LINKER_SCRIPT;
    parse_script();
    linker_script_read = true;
  }
  if (linker_script_read) return nullptr;
  int names_file = 0;
  const char *script = emul_builtin_script(&names_file);
  if (!script) return nullptr;
  // An ENTRY of a user's script read before stays: the built-in one is
  // only the default.
  const char *user_entry = lang.entry_symbol;
  bool user_entry_from_cmdline = lang.entry_from_cmdline;
  if (names_file) {
    open_default_command_file(script);
    script = nullptr;
  } else {
    config.lex_string = script;
    redirect_to_string(script);
  }
  config.parser_mode = PARSE_LINKER_SCRIPT;
  parse_script();
  config.lex_string = nullptr;
  if (user_entry) {
    lang.entry_symbol = user_entry;
    lang.entry_from_cmdline = user_entry_from_cmdline;
  }
  return script;
}

// Lists the linker script for --verbose, verbatim (a '%' in the script is
// never taken for a format code).
void print_script_used(const char *internal_text) {
  std::fputs(config.script_stream ? vek_text("using external linker script:")
                                  : vek_text("using internal linker script:"),
             stdout);
  static const char rule[] = "\n==================================================\n";
  std::fputs(rule, stdout);
  if (config.script_stream) {
    char block[8192];
    // Parsing has already consumed the stream, so the listing has to start again from the
    // beginning.
    std::rewind(config.script_stream);
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, config.script_stream)) > 0)
      std::fwrite(block, 1, n, stdout);
    std::rewind(config.script_stream);
  } else if (internal_text) {
    std::fputs(internal_text, stdout);
  }
  std::fputs(rule, stdout);
}

void open_map_file() {
  if (!config.map_file_name) return;
  if (std::strcmp(config.map_file_name, "-") == 0) {
    config.map_stream = stdout;
    return;
  }
  if (const char *input = named_input_of(config.map_file_name))
    report_error(vek_text("%P%F: map file %s is also the input file %s\n"), config.map_file_name,
                 input);
  int slot = 0;
  int fd = replacement_open(config.map_file_name, 0666, &slot);
  if (fd == REPLACEMENT_DIRECT) {
    config.map_stream = std::fopen(config.map_file_name, "w");
  } else if (fd >= 0) {
    config.map_stream = fdopen(fd, "w");
    if (config.map_stream) {
      config.map_replacement_slot = slot;
    } else {
      close(fd);
      replacement_abandon(slot);
    }
  }
  if (!config.map_stream) {
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot open map file %s: %E\n"), config.map_file_name);
  }
}

// The length test keeps the pointer from moving before the start of a short name. Case is ignored,
// so "a.EXE" matches, while "exe" does not.
bool has_exe_suffix(const char *name) {
  size_t length = std::strlen(name);
  return length >= 4 &&
         (strcasecmp(name + length - 4, ".exe") == 0 || strcasecmp(name + length - 4, ".dll") == 0);
}

// --force-exe-suffix: the output is copied to NAME.exe unless it already
// ends in .exe or .dll.
bool wants_exe_copy() {
  return config.add_exe_suffix && !link_info.emit_relocatable &&
         !has_exe_suffix(config.output_file_name);
}

// Returns a temporary string: callers may use its c_str() only within the same full expression, as
// the calls in vek_run do.
std::string exe_copy_name() {
  return std::string(config.output_file_name) + ".exe";
}

void print_stats(int64_t start_time) {
  int64_t used = cpu_time_microseconds() - start_time;
  std::fprintf(stderr, vek_text("%s: total time in link: %ld.%06ld\n"), config.program_name,
               long(used / 1000000), long(used % 1000000));
  std::fprintf(stderr, vek_text("%s: data size %ld\n"), config.program_name,
               long(static_cast<char *>(sbrk(0)) - &__data_start));
  print_phase_times(config.program_name);
}

} // namespace

// Settles options that depend on each other, whatever order they were given in. It therefore runs
// once, after the whole command line and the scripts it names have been processed.
void check_output_kind() {
  if (link_info.emit_relocatable) {
    // The value -1 stands for "not chosen by the user", so an explicit setting survives -r.
    if (config.check_overlaps == -1) config.check_overlaps = 0;
    if (link_info.build_shared)
      report_error(vek_text("%P%F: -r and -shared may not be used together\n"));
  }
  // This block may change dynamic_list_mode and so must come before the tests of that mode.
  // Binding everything locally drops the dynamic list, whereas the functions-only form switches to
  // the data list, which the next block turns into two flags.
  if (link_info.build_shared && config.symbolic_mode == SYMBOLIC_ALL) {
    link_info.bind_locally = 1;
    link_info.dynamic_list_tree = nullptr;
    config.dynamic_list_mode = DYNAMIC_LIST_UNSET;
  } else if (link_info.build_shared && config.symbolic_mode == SYMBOLIC_FUNCTIONS) {
    config.dynamic_list_mode = DYNAMIC_LIST_DATA;
  }
  if (config.dynamic_list_mode == DYNAMIC_LIST_DATA) {
    link_info.dynamic_list_data_syms = 1;
    link_info.dynamic_list_in_use = 1;
  } else if (config.dynamic_list_mode == DYNAMIC_LIST_EXPLICIT) {
    link_info.dynamic_list_in_use = 1;
  }
  if (!link_info.build_shared) {
    if (config.filter_lib) report_error(vek_text("%P%F: -F may not be used without -shared\n"));
    if (config.aux_filter_libs)
      report_error(vek_text("%P%F: -f may not be used without -shared\n"));
  }
  // False only for a shared output that is not position-independent executable: shared=1, pie=0
  // gives 0, while shared=1, pie=1 and shared=0 give 1.
  link_info.build_executable = !(link_info.build_shared && !link_info.build_pie);
  // A relocatable output still needs symbols for its relocations, so stripping everything is
  // reduced to stripping debugging information. Only the DISCARD_SEC_MERGE setting is changed
  // along with it; other discard modes are kept.
  if (link_info.emit_relocatable && link_info.strip_mode == STRIP_ALL) {
    link_info.strip_mode = STRIP_DEBUGGER;
    if (link_info.discard_mode == DISCARD_SEC_MERGE) link_info.discard_mode = DISCARD_ALL;
  }
}

// The first --sysroot=DIR (or -sysroot=DIR): '=' in front of a search
// directory, and absolute names in scripts found inside DIR, are taken
// inside DIR.
void set_sysroot(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (word[0] != '-') continue;
    word += word[1] == '-' ? 2 : 1;
    if (std::strcmp(word, "sysroot") == 0 && i + 1 < argc)
      config.sysroot = argv[i + 1];
    else if (std::strncmp(word, "sysroot=", 8) == 0)
      config.sysroot = word + 8;
    else
      continue;
    if (!*config.sysroot) return;
    if (char *canonical = realpath(config.sysroot, nullptr)) {
      config.sysroot_prefix = canonical;
      config.sysroot_prefix_len = static_cast<int>(std::strlen(canonical));
    }
    return;
  }
}

void choose_emulation(const char *name) {
  // Accepts names with this prefix as well, so "kvekelf_i386" is looked up as "elf_i386".
  if (std::strncmp(name, "kvek", 4) == 0) name += 4;
  if (const emulation_ops *emulation = find_emulation(name)) {
    current_emulation = emulation;
    config.emulation_name = emulation->name;
    return;
  }
  // This message has no %F, so the run continues long enough to list the supported names. The
  // final "%F\n" then ends it.
  report_error(vek_text("%P: unrecognised emulation mode: %s\n"), name);
  std::fputs(vek_text("Supported emulations: "), stderr);
  for (int i = 0; i < emulation_count; ++i)
    std::fprintf(stderr, i ? " %s" : "%s", emulation_table[i]->name);
  report_error("%F\n");
}

void print_version(int mode) {
  // Build systems (libtool's configure, Meson) decide how to drive a linker
  // from this line: the phrase tells them it takes the usual command line.
  std::printf("KIV vek %s (compatible with GNU linkers)\n", VEK_VERSION);
  if (mode & 2)
    std::fputs(vek_text("This program is free software; you may redistribute it.\n"
                        "This program has absolutely no warranty.\n"),
               stdout);
  if (mode & 1) {
    std::fputs(vek_text("  Supported emulations:\n"), stdout);
    for (int i = 0; i < emulation_count; ++i)
      std::printf("   %s\n", emulation_table[i]->name);
  }
}

void finish_standard_output() {
  int error = 0;
  if (flush_stream(stdout, &error)) return;
  errno = error;
  kest_set_error(KERR_SYSCALL);
  report_error(vek_text("%P%F: cannot write standard output: %E\n"));
}

// An unfinished output, map or copy exists only under its temporary name:
// removing that leaves an older file of the real name as it was, and no new
// one appears.
void remove_output_on_exit() {
  if (config.output_file_name && link_info.output_file) _kest_cache_close(link_info.output_file);
  replacement_abandon_all();
}

bool copy_output_file(const char *from, const char *to) {
  int source = open(from, O_RDONLY);
  if (source < 0) {
    report_error(vek_text("%X%P: unable to open for source of copy `%s'\n"), from);
    return false;
  }
  int slot = 0;
  int destination = replacement_open(to, 0777, &slot);
  if (destination == REPLACEMENT_DIRECT) destination = open(to, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (destination < 0) {
    report_error(vek_text("%X%P: unable to open for destination of copy `%s'\n"), to);
    close(source);
    return false;
  }
  // A short write or a failed close leaves a truncated copy that looks
  // finished: report it as a failed link and remove the partial file.
  bool ok = true;
  char block[4096];
  for (;;) {
    ssize_t n = read(source, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report_error(vek_text("%X%P: unable to open for source of copy `%s'\n"), from);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (write(destination, block, static_cast<size_t>(n)) != n) {
      report_error(vek_text("%X%P: Error writing file `%s'\n"), to);
      ok = false;
      break;
    }
  }
  close(source);
  if ((close(destination) != 0 || (slot && ok && !replacement_commit(slot))) && ok) {
    report_error(vek_text("%X%P: Error closing file `%s'\n"), to);
    ok = false;
  }
  // A partial copy never takes the name: an older copy stays as it was.
  replacement_abandon(slot);
  return ok;
}

namespace {

// Is `path` the same file (device and inode) as one of the files named on
// the command line? Answers the input's name.
const char *named_input_of(const char *path) {
  struct stat target;
  // A path that does not exist yet cannot be one of the inputs, so the usual case of a new output
  // file ends here.
  if (!path || stat(path, &target) != 0) return nullptr;
  auto same = [&target](const char *name) {
    struct stat in;
    // Comparing device and inode catches different spellings, hard links and symbolic links to one
    // file, which a comparison of names would miss.
    return name && stat(name, &in) == 0 && in.st_dev == target.st_dev && in.st_ino == target.st_ino;
  };
  for (const statement_request &request : statement_requests.requests) {
    // Only these kinds are compared as paths. The name of another request can be something else,
    // such as the expression text of a --defsym.
    switch (request.kind) {
    case REQ_INPUT_FILE:
    case REQ_SYMBOLS_ONLY:
    case REQ_LINKER_SCRIPT:
    case REQ_MRI_SCRIPT:
    case REQ_VERSION_SCRIPT:
    case REQ_DYNAMIC_LIST:
      if (same(request.name)) return request.name;
      break;
    default:
      break;
    }
  }
  // The -dT script is kept in config and not in the request queue, so it needs its own comparison.
  // A null name is handled by the lambda.
  return same(config.default_script_file) ? config.default_script_file : nullptr;
}

} // namespace

void check_output_not_input(const char *output_name) {
  if (const char *input = named_input_of(output_name))
    report_error(vek_text("%P%F: output file %s is also the input file %s\n"), output_name, input);
}

int vek_run(int argc, char **argv) {
  int64_t start_time = cpu_time_microseconds();

  std::setlocale(LC_MESSAGES, "");
  bindtextdomain(VEK_TEXT_DOMAIN, LOCALE_DIRECTORY);
  bindtextdomain(KEST_TEXT_DOMAIN, LOCALE_DIRECTORY);
  textdomain(VEK_TEXT_DOMAIN);

  set_default_settings();
  config.program_name = argv[0];
  record_program_name(argv[0]);
  expand_response_files(&argc, &argv);

  kest_set_program_name(config.program_name);
  register_exit_hook(remove_output_on_exit);
  replacement_catch_signals();

  set_sysroot(argc, argv);

  if (!kest_set_default_target(default_target_triplet)) {
    report_error(vek_text("%X%P: can't set KEST default target to `%s': %E\n"),
                 default_target_triplet);
    exit_with_hooks(1);
  }

  add_arch("");

  choose_emulation(emulation_from_arguments(argc, argv));
  config.default_target_name = current_emulation->pick_default_target
                                   ? current_emulation->pick_default_target()
                                   : generic_pick_default_target();
  read_target_page_sizes();

  lang_init();
  emul_prepare_parse();
  config.has_input_files = 0;
  parse_command_line(argc, argv);
  load_plugins();
  linker_script_read = false;
  insert_hook = [] { script_has_insert = true; };
  apply_statement_requests();

  if (config.hash_size_hint) set_default_hash_size(config.hash_size_hint);
  emul_define_symbols();
  check_output_kind();

  mri_set_segments();
  const char *builtin_text = read_default_script();
  mri_finish();
  if (config.trace_search) print_script_used(builtin_text);

  if (!config.has_input_files) {
    if (config.version_was_printed) {
      finish_standard_output();
      exit_with_hooks(0);
    }
    report_error(vek_text("%P%F: no input files\n"));
  }

  if (config.trace_inputs) report_info(vek_text("%P: mode %s\n"), config.emulation_name);
  emul_finish_parse();
  // Nothing has been written yet; the output and map names are final.
  check_output_not_input(config.output_file_name);
  if (wants_exe_copy()) check_output_not_input(exe_copy_name().c_str());
  open_map_file();

  run_link_layout();
  if (!link_info.emit_relocatable) link_info.output_file->file_flags |= FILE_EXECUTABLE;
  {
    phase_timer timer(PHASE_WRITING);
    write_output();
  }
  {
    phase_timer timer(PHASE_LISTINGS);
    print_link_listings();
  }
  if (call_plugin_cleanup() != 0)
    report_error(vek_text("%P: %s: error in plugin cleanup (ignored)\n"), failed_plugin());
  if (config.link_ok) finish_standard_output();

  if (!config.link_ok && !config.produce_output_despite_errors) {
    if (config.trace_inputs)
      report_info(vek_text("%P: link errors found, deleting executable `%s'\n"),
                  config.output_file_name);
    exit_with_hooks(1);
  }
  write_dependency_file(config.output_file_name);
  // Closing writes the output and frees its handle, so neither the exit
  // hook nor the message may look at the handle afterwards.
  kest *output = link_info.output_file;
  link_info.output_file = nullptr;
  bool closed;
  {
    phase_timer timer(PHASE_WRITING);
    closed = kest_close(output);
  }
  if (!closed) report_error(vek_text("%F%s: final close failed: %E\n"), config.output_file_name);
  bool copied =
      !wants_exe_copy() || copy_output_file(config.output_file_name, exe_copy_name().c_str());
  if (config.print_stats) print_stats(start_time);
  // The output itself is complete and stays, even when its copy failed.
  config.output_file_name = nullptr;
  exit_with_hooks(copied ? 0 : 1);
}

// --- the symbol tables that options fill ------------------------------------

namespace {

// A size of 0 selects the library's default table size; any other value is passed on as the
// initial size.
kest_hash_table *new_name_table(uint32_t size) {
  auto *table = static_cast<kest_hash_table *>(calloc_or_die(1, sizeof(kest_hash_table)));
  bool ok = size ? hash_table_init_n(table, hash_new_entry, sizeof(kest_hash_entry), size)
                 : hash_table_init(table, hash_new_entry, sizeof(kest_hash_entry));
  if (!ok) report_error(vek_text("%P%F: kest_hash_table_init failed: %E\n"));
  return table;
}

// Creates the table on first use, so the pointer stays null when the option was never given and
// users can test for that cheaply.
void add_name(kest_hash_table **table, const char *name) {
  if (!*table) *table = new_name_table(61);
  if (!hash_lookup(*table, name, true, true))
    report_error(vek_text("%P%F: kest_hash_lookup failed: %E\n"));
}

} // namespace

void add_wrap_symbol(const char *name) {
  add_name(&link_info.wrapped_symbols, name);
}

void add_traced_symbol(const char *name) {
  add_name(&link_info.traced_symbols, name);
}

void read_keep_file(const char *path) {
  if (link_info.strip_mode == STRIP_SOME)
    report_error(vek_text("%X%P: error: duplicate retain-symbols-file\n"));
  FILE *file = std::fopen(path, "r");
  if (!file) {
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%X%P: %s: %E\n"), path);
    // Returning here leaves the strip mode and the keep table unchanged.
    return;
  }
  // Created even if the file turns out to hold no names, so an empty file means an empty keep list
  // and not a null table.
  link_info.keep_symbols = new_name_table(0);
  std::string word;
  word.reserve(100);
  auto flush_word = [&word]() {
    // Runs of white space call this repeatedly, so empty words are ignored. For "foo  bar" the
    // first blank stores foo and the second does nothing.
    if (word.empty()) return;
    if (!hash_lookup(link_info.keep_symbols, word.c_str(), true, true))
      report_error(vek_text("%P%F: kest_hash_lookup for insertion failed: %E\n"));
    word.clear();
  };
  // The character is held as an int so that a byte of value 255 is not mistaken for EOF.
  for (int c; (c = std::getc(file)) != EOF;) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      flush_word();
    else
      word += static_cast<char>(c);
  }
  // Stores a last name that is not followed by a newline or other white space.
  flush_word();
  std::fclose(file);
  // Tested before the assignment below replaces the old mode. It is only a warning, and the keep
  // file wins over -s and -S.
  if (link_info.strip_mode != STRIP_NONE)
    report_error(vek_text("%P: `-retain-symbols-file' overrides `-s' and `-S'\n"));
  link_info.strip_mode = STRIP_SOME;
}

// --- link callbacks ------------------------------------------------------------

using namespace vek_callbacks;

// Entries are matched to the members of link_callbacks by position, so their order must follow
// that type. Swapping two callbacks of the same signature would still compile. The link reaches
// this table through link_info.callback_table.
const link_callbacks vek_link_callbacks = {
    add_archive_element,
    multiple_definition,
    multiple_common,
    add_to_set,
    constructor,
    warning,
    undefined_symbol,
    reloc_overflow,
    reloc_dangerous,
    unattached_reloc,
    notice,
    report_error_va,
    report_info_va,
    report_map_va,
    segment_break_hook,
};

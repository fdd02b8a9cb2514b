// The i386 ELF emulation: built-in linker scripts, option extensions and the
// hooks the generic front end calls for this target.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "kest/kest.h"
#include "support/alloc.h"
#include "vek/vekemul.h"
#include "vek/vekfile.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

std::string elf_i386_audit_list;
std::string elf_i386_depaudit_list;

// Dynamic-tag bits that options and the script choice use.
enum : uint32_t { DF_ORIGIN = 0x1, DF_BIND_NOW = 0x8 };
enum : uint32_t {
  DF_1_NOW = 0x1,
  DF_1_GROUP = 0x4,
  DF_1_NODELETE = 0x8,
  DF_1_LOADFLTR = 0x10,
  DF_1_INITFIRST = 0x20,
  DF_1_NOOPEN = 0x40,
  DF_1_ORIGIN = 0x80,
  DF_1_INTERPOSE = 0x400,
  DF_1_NODEFLIB = 0x800,
  DF_1_NODUMP = 0x1000,
};

// ---------------------------------------------------------------------------
// Built-in scripts.
//
// The thirteen scripts share one skeleton; each variant differs from the
// normal executable script in a few well-defined places, so they are
// generated from that skeleton once, on first use, rather than kept as
// thirteen near-identical texts.

namespace {

enum script_kind : uint8_t {
  KIND_EXECUTABLE, // a loaded image (executable, PIE or shared library)
  KIND_OMAGIC,     // -N: text and data on the same page, data not aligned
  KIND_RELOCATABLE,
};

struct script_variant {
  const char *title;
  script_kind kind;
  bool constructors;         // -Ur: SORT(CONSTRUCTORS) in .data
  bool position_independent; // text starts at 0, no __executable_start
  bool shared;               // no .interp, no PROVIDE_HIDDEN markers
  bool combreloc;            // one .rel.dyn for the dynamic relocations
  bool relro_now;            // .got.plt folded into .got, relro ends at 0
};

// In the order of the selection table.
const script_variant script_variants[13] = {
    {"/* Script for vek -Ur: link w/out relocation, do create constructors */", KIND_RELOCATABLE,
     true, false, false, false, false},
    {"/* Script for vek -r: link without relocation */", KIND_RELOCATABLE, false, false, false,
     false, false},
    {"/* Script for -N: mix text and data on same page; don't align data */", KIND_OMAGIC, false,
     false, false, false, false},
    {"/* Script for -n: mix text and data on same page */", KIND_EXECUTABLE, false, false, false,
     false, false},
    {"/* Script for -pie -z combreloc -z now -z relro: position independent "
     "executable, combine & sort relocs */",
     KIND_EXECUTABLE, false, true, false, true, true},
    {"/* Script for -pie -z combreloc: position independent executable, "
     "combine & sort relocs */",
     KIND_EXECUTABLE, false, true, false, true, false},
    {"/* Script for vek -pie: link position independent executable */", KIND_EXECUTABLE, false,
     true, false, false, false},
    {"/* Script for --shared -z combreloc -z now -z relro: shared library, "
     "combine & sort relocs */",
     KIND_EXECUTABLE, false, true, true, true, true},
    {"/* Script for --shared -z combreloc: shared library, combine & sort "
     "relocs */",
     KIND_EXECUTABLE, false, true, true, true, false},
    {"/* Script for vek --shared: link shared library */", KIND_EXECUTABLE, false, true, true,
     false, false},
    {"/* Script for -z combreloc -z now -z relro: combine and sort reloc "
     "sections */",
     KIND_EXECUTABLE, false, false, false, true, true},
    {"/* Script for -z combreloc: combine and sort reloc sections */", KIND_EXECUTABLE, false,
     false, false, true, false},
    {"/* Default linker script, for normal executables */", KIND_EXECUTABLE, false, false, false,
     false, false},
};

// Library directories of the built-in scripts. The i386 directories of this
// host come before the generic ones, which hold 64-bit libraries here.
const char *const builtin_search_dirs[] = {
    "/usr/local/i686-unknown-kiv0.3/lib",
    "/usr/lib32",
    "/usr/lib/i386-linux-gnu",
    "/usr/local/lib",
    "/lib",
    "/usr/lib",
};

// The dynamic relocation sections that "-z combreloc" gathers into .rel.dyn:
// output name and its input patterns as a loaded image takes them.
struct rel_section {
  const char *name;
  const char *patterns;
};
const rel_section dynamic_rel_sections[13] = {
    {".rel.init", ".rel.init"},
    {".rel.text", ".rel.text .rel.text.* .rel.kiv.linkonce.t.*"},
    {".rel.fini", ".rel.fini"},
    {".rel.rodata", ".rel.rodata .rel.rodata.* .rel.kiv.linkonce.r.*"},
    {".rel.data.rel.ro", ".rel.data.rel.ro* .rel.kiv.linkonce.d.rel.ro.*"},
    {".rel.data", ".rel.data .rel.data.* .rel.kiv.linkonce.d.*"},
    {".rel.tdata", ".rel.tdata .rel.tdata.* .rel.kiv.linkonce.td.*"},
    {".rel.tbss", ".rel.tbss .rel.tbss.* .rel.kiv.linkonce.tb.*"},
    {".rel.ctors", ".rel.ctors"},
    {".rel.dtors", ".rel.dtors"},
    {".rel.got", ".rel.got"},
    {".rel.bss", ".rel.bss .rel.bss.* .rel.kiv.linkonce.b.*"},
    {".rel.ifunc", ".rel.ifunc"},
};

const char *const debug_sections[] = {
    ".stab",
    ".stabstr",
    ".stab.excl",
    ".stab.exclstr",
    ".stab.index",
    ".stab.indexstr",
    ".comment",
    ".debug",
    ".line",
    ".debug_srcinfo",
    ".debug_sfnames",
    ".debug_aranges",
    ".debug_pubnames",
    ".debug_info",
    ".debug_abbrev",
    ".debug_line",
    ".debug_frame",
    ".debug_str",
    ".debug_loc",
    ".debug_macinfo",
    ".debug_weaknames",
    ".debug_funcnames",
    ".debug_typenames",
    ".debug_varnames",
    ".debug_pubtypes",
    ".debug_ranges",
};

class script_writer {
public:
  explicit script_writer(const script_variant &v)
      : v_(v), relocatable_(v.kind == KIND_RELOCATABLE) {}

  std::string write() {
    text_ += v_.title;
    text_ += "\n";
    text_ += "OUTPUT_FORMAT(\"elf32-i386\", \"elf32-i386\",\n"
             "              \"elf32-i386\")\n"
             "OUTPUT_ARCH(i386)\n";
    if (!relocatable_) {
      text_ += "ENTRY(_start)\n";
      for (const char *dir : builtin_search_dirs) {
        text_ += "SEARCH_DIR(\"";
        text_ += dir;
        text_ += "\");\n";
      }
    }
    text_ += "SECTIONS\n{\n";
    text_segment();
    data_segment();
    unallocated();
    text_ += "}\n";
    return std::move(text_);
  }

private:
  const script_variant &v_;
  bool relocatable_;
  std::string text_;

  void line(const std::string &s) {
    text_ += "  ";
    text_ += s;
    text_ += "\n";
  }

  // Assignments to symbols and to the location counter exist only in the
  // scripts for loaded images.
  void assign(const std::string &s) {
    if (!relocatable_) line(s);
  }

  // PROVIDE_HIDDEN markers around the run-time arrays; a shared library
  // defines none of them.
  void hidden_marker(const char *symbol) {
    if (!relocatable_ && !v_.shared) line(std::string("  PROVIDE_HIDDEN (") + symbol + " = .);");
  }

  // "NAME [0] : [CONSTRAINT] {": every section opened this way has the
  // address 0 in relocatable output.
  void open(const char *name, const char *constraint = nullptr) {
    std::string s = name;
    if (relocatable_) s += " 0";
    s += " :";
    if (constraint) {
      s += " ";
      s += constraint;
    }
    line(s);
    line("{");
  }

  void close(const char *fill = nullptr) {
    line(fill ? std::string("} =") + fill : std::string("}"));
  }

  void input(const std::string &patterns) { line("  *(" + patterns + ")"); }
  void keep(const std::string &patterns) { line("  KEEP (*(" + patterns + "))"); }

  // An output section taking the patterns of a loaded image, or in a
  // relocatable link only the plain name.
  void simple(const char *name, const char *patterns, bool keeps_address = false) {
    std::string s = name;
    if (relocatable_ && !keeps_address) s += " 0";
    s += " : { *(";
    s += relocatable_ ? name : patterns;
    s += ") }";
    line(s);
  }

  void text_segment() {
    if (!relocatable_) {
      if (v_.position_independent)
        line(". = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;");
      else
        line("PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", "
             "0x08048000)); . = SEGMENT_START(\"text-segment\", 0x08048000) + "
             "SIZEOF_HEADERS;");
    }
    if (!v_.shared) simple(".interp", ".interp");
    simple(".note.kiv.build-id", ".note.kiv.build-id", true);
    for (const char *name : {".hash", ".kiv.hash", ".dynsym", ".dynstr", ".kiv.version",
                             ".kiv.version_d", ".kiv.version_r"})
      simple(name, name);
    if (v_.combreloc) {
      open(".rel.dyn");
      for (const rel_section &r : dynamic_rel_sections)
        input(r.patterns);
      close();
    } else {
      for (const rel_section &r : dynamic_rel_sections)
        simple(r.name, r.patterns);
    }
    open(".rel.plt");
    input(".rel.plt");
    hidden_marker("__rel_iplt_start");
    input(".rel.iplt");
    hidden_marker("__rel_iplt_end");
    close();
    open(".init");
    keep(".init");
    close("0x90909090");
    open(".plt");
    input(".plt");
    input(".iplt");
    close();
    open(".text");
    if (relocatable_) {
      input(".text .stub");
    } else {
      input(".text.unlikely .text.*_unlikely");
      input(".text .stub .text.* .kiv.linkonce.t.*");
    }
    input(".kiv.warning");
    close("0x90909090");
    open(".fini");
    keep(".fini");
    close("0x90909090");
    assign("PROVIDE (__etext = .);");
    assign("PROVIDE (_etext = .);");
    assign("PROVIDE (etext = .);");
    simple(".rodata", ".rodata .rodata.* .kiv.linkonce.r.*");
    simple(".rodata1", ".rodata1");
    simple(".eh_frame_hdr", ".eh_frame_hdr", true);
    eh_frame_pair("ONLY_IF_RO");
  }

  void eh_frame_pair(const char *constraint) {
    open(".eh_frame", constraint);
    keep(".eh_frame");
    close();
    open(".pcx_except_table", constraint);
    input(".pcx_except_table .pcx_except_table.*");
    close();
  }

  void array_section(const char *name, const char *start, const char *end, const char *sorted) {
    open(name);
    hidden_marker(start);
    if (sorted) line(std::string("  KEEP (*(SORT(") + sorted + ")))");
    keep(name);
    hidden_marker(end);
    close();
  }

  void constructor_section(const char *name) {
    std::string n = name;
    open(name);
    line("  KEEP (*crtbegin.o(" + n + "))");
    line("  KEEP (*crtbegin?.o(" + n + "))");
    line("  KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) " + n + "))");
    line("  KEEP (*(SORT(" + n + ".*)))");
    line("  KEEP (*(" + n + "))");
    close();
  }

  void data_segment() {
    if (v_.kind == KIND_OMAGIC)
      line(". = .;");
    else if (v_.kind == KIND_EXECUTABLE)
      line(". = ALIGN (CONSTANT (MAXPAGESIZE)) - ((CONSTANT (MAXPAGESIZE) - .) "
           "& (CONSTANT (MAXPAGESIZE) - 1)); . = DATA_SEGMENT_ALIGN "
           "(CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));");
    eh_frame_pair("ONLY_IF_RW");
    simple(".tdata", ".tdata .tdata.* .kiv.linkonce.td.*");
    open(".tbss");
    if (relocatable_) {
      input(".tbss");
    } else {
      input(".tbss .tbss.* .kiv.linkonce.tb.*");
      input(".tcommon");
    }
    close();
    if (relocatable_) {
      open(".preinit_array");
      keep(".preinit_array");
      close();
    } else {
      array_section(".preinit_array", "__preinit_array_start", "__preinit_array_end", nullptr);
      array_section(".init_array", "__init_array_start", "__init_array_end", ".init_array.*");
      array_section(".fini_array", "__fini_array_start", "__fini_array_end", ".fini_array.*");
      constructor_section(".ctors");
      constructor_section(".dtors");
    }
    open(".jcr");
    keep(".jcr");
    close();
    if (!relocatable_) {
      open(".data.rel.ro");
      input(".data.rel.ro.local* .kiv.linkonce.d.rel.ro.local.*");
      input(".data.rel.ro* .kiv.linkonce.d.rel.ro.*");
      close();
    }
    simple(".dynamic", ".dynamic");
    open(".got");
    if (v_.relro_now) {
      input(".got.plt");
      input(".igot.plt");
    }
    input(".got");
    input(".igot");
    close();
    if (v_.kind == KIND_EXECUTABLE)
      line(v_.relro_now ? ". = DATA_SEGMENT_RELRO_END (0, .);"
                        : ". = DATA_SEGMENT_RELRO_END (12, .);");
    if (!v_.relro_now) {
      open(".got.plt");
      input(".got.plt");
      input(".igot.plt");
      close();
    }
    open(".data");
    input(relocatable_ ? ".data" : ".data .data.* .kiv.linkonce.d.*");
    if (!relocatable_ || v_.constructors) line("  SORT(CONSTRUCTORS)");
    close();
    simple(".data1", ".data1");
    assign("_edata = .; PROVIDE (edata = .);");
    assign("__bss_start = .;");
    open(".bss");
    input(".dynbss");
    input(relocatable_ ? ".bss" : ".bss .bss.* .kiv.linkonce.b.*");
    input("COMMON");
    if (!relocatable_) line("  . = ALIGN(. != 0 ? 32 / 8 : 1);");
    close();
    assign(". = ALIGN(32 / 8);");
    assign(". = ALIGN(32 / 8);");
    assign("_end = .; PROVIDE (end = .);");
    if (v_.kind == KIND_EXECUTABLE) line(". = DATA_SEGMENT_END (.);");
  }

  void unallocated() {
    for (const char *name : debug_sections) {
      std::string patterns = name;
      if (strcmp(name, ".debug_info") == 0) patterns += " .kiv.linkonce.wi.*";
      line(std::string(name) + " 0 : { *(" + patterns + ") }");
    }
    line(".kiv.attributes 0 : { KEEP (*(.kiv.attributes)) }");
    if (!relocatable_)
      line("/DISCARD/ : { *(.note.KIV-stack) *(.kiv_debuglink) "
           "*(.kiv.lto_*) }");
  }
};

} // namespace

int elf_i386_script_number(const builtin_script_request &r) {
  if (r.relocatable) return r.build_ctor_tables ? 1 : 2;
  if (!r.text_readonly) return 3;
  if (!r.demand_paged) return 4;
  bool now_relro = r.combine_dyn_relocs && r.relro && r.bind_now;
  if (r.pie) return now_relro ? 5 : r.combine_dyn_relocs ? 6 : 7;
  if (r.shared) return now_relro ? 8 : r.combine_dyn_relocs ? 9 : 10;
  return now_relro ? 11 : r.combine_dyn_relocs ? 12 : 13;
}

const char *elf_i386_script_text(int number) {
  static std::string texts[13];
  if (number < 1 || number > 13) return nullptr;
  std::string &text = texts[number - 1];
  if (text.empty()) {
    text = script_writer(script_variants[number - 1]).write();
  }
  return text.c_str();
}

// ---------------------------------------------------------------------------
// Hooks.

static void elf_i386_prepare_parse() {
  set_output_arch("i386", "i386");
  config.search_shared_libs = 1;
  config.shared_libs_supported = 1;
}

static const char *elf_i386_builtin_script(int *names_file) {
  *names_file = 0;
  builtin_script_request request{};
  request.relocatable = link_info.emit_relocatable;
  request.build_ctor_tables = config.build_ctor_tables;
  request.text_readonly = config.text_readonly;
  request.demand_paged = config.demand_paged_output;
  request.pie = link_info.build_pie;
  request.shared = link_info.build_shared;
  request.combine_dyn_relocs = link_info.combine_dyn_relocs;
  request.relro = link_info.make_relro;
  request.bind_now = (link_info.dt_flags_value & DF_BIND_NOW) != 0;
  return elf_i386_script_text(elf_i386_script_number(request));
}

static bool is_shared_object(const kest *handle) {
  return handle && handle->format == FORMAT_OBJECT && (handle->file_flags & FILE_DYNAMIC);
}

static bool elf_i386_open_shared_library(const char *arch, search_dir *dir,
                                         input_statement *statement) {
  if (!statement->library_request) return false;
  std::string path = std::string(dir->name) + "/lib" + statement->file_name + arch + ".so";
  if (!try_open_input(path.c_str(), statement)) return false;
  statement->file_name = stat_strdup(path.c_str());
  if (!statement->use_search_path) internal_abort("eelf_i386", __LINE__, __func__);
  return true;
}

static bool elf_i386_known_file(input_statement *statement) {
  if (statement->symbols_only && is_shared_object(statement->handle))
    report_error(vek_text("%P%F: --just-symbols may not be used on DSO: %B\n"),
                 static_cast<const kest *>(statement->handle));
  return false;
}

// ---------------------------------------------------------------------------
// Options.

static void elf_i386_extend_options(std::string &short_options,
                                    std::vector<struct option> &long_options) {
  short_options += "z:P:";
  static const struct option own[] = {
      {"build-id", optional_argument, nullptr, EMUL_OPTION_BUILD_ID},
      {"audit", required_argument, nullptr, EMUL_OPTION_AUDIT},
      {"depaudit", required_argument, nullptr, EMUL_OPTION_DEPAUDIT},
      {"disable-new-dtags", no_argument, nullptr, EMUL_OPTION_DISABLE_NEW_DTAGS},
      {"enable-new-dtags", no_argument, nullptr, EMUL_OPTION_ENABLE_NEW_DTAGS},
      {"eh-frame-hdr", no_argument, nullptr, EMUL_OPTION_EH_FRAME_HDR},
      {"exclude-libs", required_argument, nullptr, EMUL_OPTION_EXCLUDE_LIBS},
      {"hash-style", required_argument, nullptr, EMUL_OPTION_HASH_STYLE},
      {"Bgroup", no_argument, nullptr, EMUL_OPTION_BGROUP},
  };
  long_options.insert(long_options.end(), std::begin(own), std::end(own));
}

// Appends `name` to a list joined by the run-path separator unless an
// element of the list already equals it.
static void add_audit_name(std::string &list, const char *name) {
  size_t length = strlen(name), start = 0;
  while (start <= list.size() && !list.empty()) {
    size_t end = list.find(config.rpath_separator, start);
    if (end == std::string::npos) end = list.size();
    if (end - start == length && list.compare(start, length, name) == 0) return;
    start = end + 1;
  }
  if (!list.empty()) list += config.rpath_separator;
  list += name;
}

// A page size: a whole number with a base prefix and at most one bit set.
static bool parse_page_size(const char *text, uint32_t *value) {
  char *end;
  errno = 0;
  unsigned long number = strtoul(text, &end, 0);
  if (end == text || *end || errno || number > UINT32_MAX || (number & (number - 1))) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

struct z_keyword {
  const char *keyword;
  uint32_t flags;   // DT_FLAGS bits
  uint32_t flags_1; // DT_FLAGS_1 bits
};
static const z_keyword z_flag_keywords[] = {
    {"initfirst", 0, DF_1_INITFIRST},   {"interpose", 0, DF_1_INTERPOSE},
    {"loadfltr", 0, DF_1_LOADFLTR},     {"nodefaultlib", 0, DF_1_NODEFLIB},
    {"nodelete", 0, DF_1_NODELETE},     {"nodlopen", 0, DF_1_NOOPEN},
    {"nodump", 0, DF_1_NODUMP},         {"now", DF_BIND_NOW, DF_1_NOW},
    {"origin", DF_ORIGIN, DF_1_ORIGIN},
};

static void handle_z_keyword(const char *keyword) {
  for (const z_keyword &entry : z_flag_keywords)
    if (strcmp(keyword, entry.keyword) == 0) {
      link_info.dt_flags_value |= entry.flags;
      link_info.dt_flags_1_value |= entry.flags_1;
      return;
    }
  auto is = [keyword](const char *word) { return strcmp(keyword, word) == 0; };
  if (is("lazy")) {
    link_info.dt_flags_value &= ~DF_BIND_NOW;
    link_info.dt_flags_1_value &= ~DF_1_NOW;
  } else if (is("defs")) {
    link_info.undefined_in_objects = REPORT_ERROR;
  } else if (is("muldefs")) {
    link_info.permit_multiple_defs = 1;
  } else if (is("combreloc") || is("nocombreloc")) {
    link_info.combine_dyn_relocs = is("combreloc");
  } else if (is("nocopyreloc")) {
    link_info.suppress_copy_relocs = 1;
  } else if (is("execstack") || is("noexecstack")) {
    link_info.stack_exec_required = is("execstack");
    link_info.stack_noexec_required = !link_info.stack_exec_required;
  } else if (is("relro") || is("norelro")) {
    link_info.make_relro = is("relro");
  } else if (strncmp(keyword, "max-page-size=", 14) == 0) {
    if (!parse_page_size(keyword + 14, &config.max_page_size))
      report_error(vek_text("%P%F: invalid maxium page size `%s'\n"), keyword + 14);
  } else if (strncmp(keyword, "common-page-size=", 17) == 0) {
    if (!parse_page_size(keyword + 17, &config.common_page_size))
      report_error(vek_text("%P%F: invalid common page size `%s'\n"), keyword + 17);
  }
  // Other keywords are accepted and ignored.
}

static bool elf_i386_handle_option(int value_code, const char *argument) {
  switch (value_code) {
  case 'z':
    handle_z_keyword(argument);
    return true;
  case EMUL_OPTION_BUILD_ID:
    link_info.build_id_style = !argument                       ? "sha1"
                               : strcmp(argument, "none") == 0 ? nullptr
                                                               : strdup_or_die(argument);
    return true;
  case EMUL_OPTION_AUDIT:
    add_audit_name(elf_i386_audit_list, argument);
    return true;
  case 'P':
  case EMUL_OPTION_DEPAUDIT:
    add_audit_name(elf_i386_depaudit_list, argument);
    return true;
  case EMUL_OPTION_DISABLE_NEW_DTAGS:
  case EMUL_OPTION_ENABLE_NEW_DTAGS:
    link_info.use_new_dtags = value_code == EMUL_OPTION_ENABLE_NEW_DTAGS;
    return true;
  case EMUL_OPTION_EH_FRAME_HDR:
    link_info.make_eh_frame_hdr = 1;
    return true;
  case EMUL_OPTION_HASH_STYLE:
    link_info.want_sysv_hash = strcmp(argument, "sysv") == 0 || strcmp(argument, "both") == 0;
    link_info.want_kiv_hash = strcmp(argument, "kiv") == 0 || strcmp(argument, "both") == 0;
    if (!link_info.want_sysv_hash && !link_info.want_kiv_hash)
      report_error(vek_text("%P%F: invalid hash style `%s'\n"), argument);
    return true;
  case EMUL_OPTION_BGROUP:
    link_info.dt_flags_1_value |= DF_1_GROUP;
    link_info.undefined_in_objects = REPORT_ERROR;
    link_info.undefined_in_shared_libs = REPORT_ERROR;
    return true;
  default:
    // --exclude-libs names libraries for the statement tree, which the
    // option parser queues in command-line order.
    return false;
  }
}

static void elf_i386_option_help(FILE *stream) {
  fputs("  --build-id[=STYLE]          Generate build ID note\n"
        "  --audit=AUDITLIB            Specify a library to use for auditing\n"
        "  -P AUDITLIB, --depaudit=AUDITLIB\n"
        "                              Specify a library to use for auditing "
        "dependencies\n"
        "  -Bgroup                     Selects group name lookup rules for "
        "DSO\n"
        "  --disable-new-dtags         Disable new dynamic tags\n"
        "  --enable-new-dtags          Enable new dynamic tags\n"
        "  --eh-frame-hdr              Create .eh_frame_hdr section\n"
        "  --hash-style=STYLE          Set hash style to sysv, kiv or both\n"
        "  -z combreloc                Merge dynamic relocs into one section "
        "and sort\n"
        "  -z defs                     Report unresolved symbols in object "
        "files.\n"
        "  -z execstack                Mark executable as requiring "
        "executable stack\n"
        "  -z initfirst                Mark DSO to be initialized first at "
        "runtime\n"
        "  -z interpose                Mark object to interpose all DSOs but "
        "executable\n"
        "  -z lazy                     Mark object lazy runtime binding "
        "(default)\n"
        "  -z loadfltr                 Mark object requiring immediate "
        "process\n"
        "  -z muldefs                  Allow multiple definitions\n"
        "  -z nocombreloc              Don't merge dynamic relocs into one "
        "section\n"
        "  -z nocopyreloc              Don't create copy relocs\n"
        "  -z nodefaultlib             Mark object not to use default search "
        "paths\n"
        "  -z nodelete                 Mark DSO non-deletable at runtime\n"
        "  -z nodlopen                 Mark DSO not available to dlopen\n"
        "  -z nodump                   Mark DSO not available to dldump\n"
        "  -z noexecstack              Mark executable as not requiring "
        "executable stack\n"
        "  -z norelro                  Don't create RELRO program header\n"
        "  -z now                      Mark object non-lazy runtime binding\n"
        "  -z origin                   Mark object requiring immediate "
        "$ORIGIN\n"
        "                                processing at runtime\n"
        "  -z relro                    Create RELRO program header\n"
        "  -z max-page-size=SIZE       Set maximum page size to SIZE\n"
        "  -z common-page-size=SIZE    Set common page size to SIZE\n"
        "  -z KEYWORD                  Ignored for Solaris compatibility\n",
        stream);
}

const emulation_ops elf_i386_emulation = {
    .prepare_parse = elf_i386_prepare_parse,
    .syslib_command = generic_syslib_command,
    .hll_command = generic_hll_command,
    .finish_parse = generic_finish_parse,
    .inputs_opened = nullptr,
    .addresses_assigned = nullptr,
    .apply_output_arch = generic_apply_output_arch,
    .pick_default_target = generic_pick_default_target,
    .prepare_allocation = nullptr,
    .builtin_script = elf_i386_builtin_script,
    .name = "elf_i386",
    .target_vector_name = "elf32-i386",
    .finish_link = nullptr,
    .make_output_statements = nullptr,
    .open_shared_library = elf_i386_open_shared_library,
    .orphan_placement = nullptr,
    .define_symbols = nullptr,
    .own_arguments = nullptr,
    .extend_options = elf_i386_extend_options,
    .handle_emulation_option = elf_i386_handle_option,
    .unclaimed_file = nullptr,
    .option_help = elf_i386_option_help,
    .known_file = elf_i386_known_file,
    .extra_library_search = nullptr,
    .version_pattern_hook = nullptr,
};

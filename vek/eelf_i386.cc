// The i386 ELF emulation: built-in linker scripts, option extensions and the
// hooks the generic front end calls for this target.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kest/elf-dynamic.h"
#include "kest/elf-final.h"
#include "kest/elf-gc.h"
#include "kest/elf-property.h"
#include "kest/elf-write.h"
#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "support/alloc.h"
#include "support/digest.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekfile.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekver.h"

std::string elf_i386_audit_list;
std::string elf_i386_depaudit_list;

// Dynamic-tag bits (DF_*, DF_1_*) come from the C library's <elf.h>.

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
  script_writer(const script_variant &v, bool separate_code)
      : v_(v), relocatable_(v.kind == KIND_RELOCATABLE), separate_code_(separate_code) {}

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
  bool separate_code_;
  std::string text_;

  void page_break() {
    if (separate_code_) line(". = ALIGN(CONSTANT (MAXPAGESIZE));");
  }

  // Code starts on a page of its own, unless nothing but the headers comes
  // before it: the headers then share its first page, as a segment of
  // their own would hold nothing else.
  void code_page_break() {
    if (!separate_code_) return;
    std::string headers_end = std::string("SEGMENT_START(\"text-segment\", ") +
                              (v_.position_independent ? "0" : "0x08048000") + ") + SIZEOF_HEADERS";
    line(". = . != " + headers_end + " ? ALIGN(CONSTANT (MAXPAGESIZE)) : .;");
  }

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
      // The packed relative relocations of -z pack-relative-relocs take
      // room that .rel.dyn gives up; they must follow it directly.
      if (!relocatable_) simple(".relr.dyn", ".relr.dyn");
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
    code_page_break();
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
    page_break();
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
    // This host's compilers name their exception tables the GCC way.
    input(".pcx_except_table .pcx_except_table.* .gcc_except_table .gcc_except_table.*");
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

const char *elf_i386_script_text(int number, bool separate_code) {
  static std::string texts[2][13];
  if (number < 1 || number > 13) return nullptr;
  // -r, -N and -n images have no pages of their own for code.
  separate_code = separate_code && number >= 5;
  std::string &text = texts[separate_code][number - 1];
  if (text.empty()) text = script_writer(script_variants[number - 1], separate_code).write();
  return text.c_str();
}

// ---------------------------------------------------------------------------
// Hooks.

static void elf_i386_prepare_parse() {
  elf_i386_reset_orphan_places();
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
  return elf_i386_script_text(elf_i386_script_number(request), link_info.separate_code);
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
  // The DT_NEEDED entry of a library found along the search path names
  // the file alone, as the run-time loader looks it up.
  if (is_shared_object(statement->handle))
    if (elf_input_link_data *data = elf_link_data(statement->handle)) {
      const char *slash = strrchr(statement->file_name, '/');
      data->needed_name = slash ? slash + 1 : statement->file_name;
    }
  if (!statement->library_request || !statement->use_search_path)
    internal_abort("eelf_i386", __LINE__, __func__);
  return true;
}

static bool elf_i386_known_file(input_statement *statement) {
  if (statement->symbols_only && is_shared_object(statement->handle))
    report_error(vek_text("%P%F: --just-symbols may not be used on DSO: %B\n"),
                 static_cast<const kest *>(statement->handle));
  uint32_t needed_class = 0;
  if (statement->only_if_needed) needed_class |= LIB_AS_NEEDED;
  if (!statement->copy_needed) needed_class |= LIB_NO_ADD_NEEDED;
  if (needed_class && is_shared_object(statement->handle))
    if (elf_input_link_data *data = elf_link_data(statement->handle))
      data->needed_class = needed_class;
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

static void set_stack_size(const char *text) {
  char *end;
  errno = 0;
  unsigned long size = strtoul(text, &end, 0);
  if (end == text || *end || errno || size > UINT32_MAX)
    report_error(vek_text("%P%F: invalid stack size `%s'\n"), text);
  link_info.stack_size = static_cast<uint32_t>(size);
}

// -z keywords that each set one link setting; a keyword ending in '='
// takes the rest of the word as its value.
struct z_setting {
  const char *keyword;
  void (*apply)(const char *value);
};
static const z_setting z_settings[] = {
    {"text", [](const char *) { link_info.text_relocs_are_errors = 1; }},
    {"notext", [](const char *) { link_info.text_relocs_are_errors = 0; }},
    {"textoff", [](const char *) { link_info.text_relocs_are_errors = 0; }},
    {"stack-size=", set_stack_size},
};

static bool apply_z_setting(const char *keyword) {
  for (const z_setting &entry : z_settings) {
    size_t length = strlen(entry.keyword);
    bool takes_value = entry.keyword[length - 1] == '=';
    if (takes_value ? strncmp(keyword, entry.keyword, length) == 0
                    : strcmp(keyword, entry.keyword) == 0) {
      entry.apply(keyword + length);
      return true;
    }
  }
  return false;
}

static void handle_z_keyword(const char *keyword) {
  if (apply_z_setting(keyword)) return;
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
  } else if (is("pack-relative-relocs") || is("nopack-relative-relocs")) {
    link_info.pack_relative_relocs = is("pack-relative-relocs");
  } else if (is("separate-code") || is("noseparate-code") || is("separate-loadable-segments")) {
    // Separate loadable segments are what separate code gives here: every
    // segment starts on a page of its own.
    link_info.separate_code = !is("noseparate-code");
  } else if (strncmp(keyword, "max-page-size=", 14) == 0) {
    if (!parse_page_size(keyword + 14, &config.max_page_size))
      report_error(vek_text("%P%F: invalid maxium page size `%s'\n"), keyword + 14);
    // The load segments are aligned to it as well as spaced by it.
    link_info.max_page_size = config.max_page_size;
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
    // The argument lives in the argument vector for the whole link, like
    // the other option values kept by pointer: a copy would only leak when
    // the style is refused or given again.
    link_info.build_id_style = !argument                       ? "sha1"
                               : strcmp(argument, "none") == 0 ? nullptr
                                                               : argument;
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
    // "gnu" is what compiler drivers and build systems on this host pass
    // for the same table.
    link_info.want_kiv_hash = strcmp(argument, "kiv") == 0 || strcmp(argument, "gnu") == 0 ||
                              strcmp(argument, "both") == 0;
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

// ---------------------------------------------------------------------------
// The build-id note.

build_id_request elf_i386_build_id;

enum : uint32_t { NOTE_HEADER_SIZE = 16, NT_KIV_BUILD_ID = 3 };
static const char BUILD_ID_OWNER[4] = {'G', 'N', 'U', '\0'};

static bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int read_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  internal_abort("eelf_i386", __LINE__, __func__);
}

uint32_t elf_i386_build_id_note_size(const char *style) {
  if (!style) return 0;
  if (strcmp(style, "md5") == 0 || strcmp(style, "uuid") == 0) return NOTE_HEADER_SIZE + 16;
  if (strcmp(style, "sha1") == 0) return NOTE_HEADER_SIZE + 20;
  if (strncmp(style, "0x", 2) != 0) return 0;
  // The first character after "0x" is looked at before the end is tested,
  // so "0x" alone is refused while "0x:" is an empty id.
  uint32_t size = NOTE_HEADER_SIZE;
  const char *p = style + 2;
  do {
    if (is_hex_digit(p[0]) && is_hex_digit(p[1])) {
      size++;
      p += 2;
    } else if (*p == ':' || *p == '-') {
      p++;
    } else {
      return 0;
    }
  } while (*p);
  return size;
}

static bool is_elf_file(const kest *file) {
  return file && file->target && file->target->family == FAMILY_ELF &&
         file->format == FORMAT_OBJECT;
}

static bool is_elf_section(const kest_section *section) {
  return section && section->format_data && is_elf_file(section->owner);
}

static uint32_t elf_type_of(const kest_section *section) {
  return elf_section_data_of(section)->this_hdr.sh_type;
}

// A build id names one output: the ids that inputs carry (a relocatable
// link's own, for instance) would describe other files, and tools that take
// the first note of the kind would read a stale one.
static void drop_input_build_ids(const kest_section *own) {
  for (kest *file = link_info.input_files; file; file = file->next_input) {
    if (!is_elf_file(file)) continue;
    for (kest_section *s = file->sections; s; s = s->next) {
      if (s == own || elf_type_of(s) != SHT_NOTE) continue;
      if (strcmp(s->name, ".note.kiv.build-id") == 0 ||
          strcmp(s->name, ".note.gnu.build-id") == 0) {
        s->output_section = &kest_abs_section;
        s->flags |= SF_EXCLUDE;
      }
    }
  }
}

// Creates the note section in the first ELF input; clears the style when
// there is none or the style is invalid.
static void create_build_id_section() {
  const char *style = link_info.build_id_style;
  if (!style) return;
  kest *file = link_info.input_files;
  while (file && !is_elf_file(file))
    file = file->next_input;
  if (!file) {
    link_info.build_id_style = nullptr;
    return;
  }
  uint32_t size = elf_i386_build_id_note_size(style);
  if (size == 0) {
    report_error(vek_text("%P: warning: unrecognized --build-id style ignored.\n"));
    link_info.build_id_style = nullptr;
    return;
  }
  kest_section *note = kest_make_section_with_flags(file, ".note.kiv.build-id",
                                                    SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA |
                                                        SF_IN_MEMORY | SF_LINKER_CREATED);
  if (!note || !note->format_data) {
    report_error(vek_text("%P: warning: Cannot create .note.kiv.build-id section, --build-id "
                          "ignored.\n"));
    link_info.build_id_style = nullptr;
    return;
  }
  note->align_power = 2;
  elf_section_data_of(note)->this_hdr.sh_type = SHT_NOTE;
  note->size = size;
  // Zeros until the write hook fills the note in, so that the final link
  // has contents to copy like for any other in-memory section.
  note->contents = static_cast<uint8_t *>(kest_zalloc(file, size));
  elf_i386_build_id = {style, note};
  drop_input_build_ids(note);
  if (link_info.output_file)
    elf_set_after_write_hook(link_info.output_file, kvekelf_i386_write_build_id_section);
}

// Digests the output file as it now stands: every byte from the start to
// the end of the file, with the descriptor (already zero in the file) in
// place. Reading back what was written makes the id depend on everything
// the link produced: code, symbol tables, headers and padding alike.
template <typename Context, typename Init, typename Update>
static bool digest_output(kest *output, Context *context, Init init, Update update) {
  if (kest_flush(output) != 0) return false;
  int64_t size = kest_file_size(output);
  if (size < 0 || kest_seek(output, 0, SEEK_SET) != 0) return false;
  init(context);
  static uint8_t buffer[65536];
  for (int64_t done = 0; done < size;) {
    int64_t want = size - done < int64_t(sizeof buffer) ? size - done : int64_t(sizeof buffer);
    if (kest_read(buffer, want, output) != want) {
      kest_set_error(KERR_TRUNCATED);
      return false;
    }
    update(context, buffer, size_t(want));
    done += want;
  }
  return true;
}

static bool write_at(kest *output, int64_t position, const void *data, uint32_t size) {
  return kest_seek(output, position, SEEK_SET) == 0 &&
         kest_write(data, size, output) == int64_t(size);
}

bool kvekelf_i386_write_build_id_section(kest *output) {
  const char *style = elf_i386_build_id.style;
  kest_section *note = elf_i386_build_id.section;
  if (!style || !note) return true;
  kest_section *out = note->output_section;
  if (!out || kest_is_abs_section(out)) {
    report_error(vek_text("%P: warning: .note.kiv.build-id section discarded, --build-id "
                          "ignored.\n"));
    return true;
  }
  uint32_t size = note->size;
  if (size < NOTE_HEADER_SIZE) internal_abort("eelf_i386", __LINE__, __func__);
  uint8_t *buffer;
  if ((out->flags & SF_IN_MEMORY) && out->contents) {
    buffer = out->contents + note->output_offset;
  } else {
    if (!note->contents) {
      note->contents = static_cast<uint8_t *>(kest_zalloc(note->owner, size));
      if (!note->contents) return false;
    }
    buffer = note->contents;
  }
  uint32_t descriptor_size = size - NOTE_HEADER_SIZE;
  const kest_target *target = output->target;
  target->put32(4, buffer);
  target->put32(descriptor_size, buffer + 4);
  target->put32(NT_KIV_BUILD_ID, buffer + 8);
  // The owner that debuggers, debuginfod clients and packaging tools look
  // for next to the note type.
  memcpy(buffer + 12, BUILD_ID_OWNER, 4);
  uint8_t *descriptor = buffer + NOTE_HEADER_SIZE;
  memset(descriptor, 0, descriptor_size);
  int64_t position = out->file_pos + note->output_offset;

  if (strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0) {
    // The header and the zero descriptor go into the file first, so the
    // digest sees exactly the bytes the file holds apart from the id.
    if (!write_at(output, position, buffer, size)) return false;
    if (style[0] == 'm') {
      md5_context context;
      if (!digest_output(output, &context, md5_init, md5_process_bytes)) return false;
      md5_finish(&context, descriptor);
    } else {
      sha1_context context;
      if (!digest_output(output, &context, sha1_init, sha1_process_bytes)) return false;
      sha1_finish(&context, descriptor);
    }
  } else if (strcmp(style, "uuid") == 0) {
    FILE *random = fopen("/dev/urandom", "rb");
    if (!random) {
      kest_set_error(KERR_SYSCALL);
      return false;
    }
    size_t got = fread(descriptor, 1, descriptor_size, random);
    fclose(random);
    if (got != descriptor_size) {
      kest_set_error(KERR_SYSCALL);
      return false;
    }
  } else if (strncmp(style, "0x", 2) == 0) {
    uint32_t n = 0;
    for (const char *p = style + 2; *p;) {
      if (*p == ':' || *p == '-') {
        p++;
        continue;
      }
      if (!p[1] || n >= descriptor_size) internal_abort("eelf_i386", __LINE__, __func__);
      descriptor[n++] = uint8_t(read_hex(p[0]) << 4 | read_hex(p[1]));
      p += 2;
    }
  } else {
    internal_abort("eelf_i386", __LINE__, __func__);
  }
  return write_at(output, position, buffer, size);
}

// ---------------------------------------------------------------------------
// Orphan placement.

orphan_place elf_i386_orphan_places[ORPHAN_DESTINATIONS] = {
    {".text", SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE, nullptr, nullptr, nullptr,
     nullptr},
    {".rodata", SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA, nullptr, nullptr, nullptr,
     nullptr},
    {".data", SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_DATA, nullptr, nullptr, nullptr, nullptr},
    {".bss", SF_ALLOC, nullptr, nullptr, nullptr, nullptr},
    {nullptr, SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA, nullptr, nullptr, nullptr,
     nullptr},
    {".interp", SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA, nullptr, nullptr, nullptr,
     nullptr},
    {".sdata", SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_DATA | SF_SMALL_DATA, nullptr, nullptr,
     nullptr, nullptr},
    {nullptr, SF_CONTENTS, nullptr, nullptr, nullptr, nullptr},
};
static bool orphan_places_ready;

// The first output statement of each name, for orphan placement.  A link
// with tens of thousands of orphans (typical of -r with one section per
// function) asks for every orphan's name; this table grows with its
// contents so each question costs the same however many statements exist.
// The first statement of a name never changes once it exists (later ones of
// that name are chained behind it), so entries stay valid.  New statements
// are appended to the statement list; only orphan placement moves one, and
// it enters what it made.  So the table is kept in step by entering the
// statements that sit behind the tail it last saw.
namespace {
struct first_statement_entry {
  kest_hash_entry root;
  output_section_statement *os;
};

struct first_statement_cache {
  kest_hash_table table{};
  bool ready = false;
  output_section_statement *head = nullptr;       // list head the table describes
  output_section_statement *known_tail = nullptr; // list tail when last in step
};
first_statement_cache first_statements;

kest_hash_entry *new_first_statement_entry(kest_hash_entry *block, kest_hash_table *table,
                                           const char *key) {
  if (!block)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(first_statement_entry)));
  if (!block) return nullptr;
  block = hash_new_entry(block, table, key);
  if (block) reinterpret_cast<first_statement_entry *>(block)->os = nullptr;
  return block;
}

void reset_first_statements() {
  if (first_statements.ready) hash_table_free(&first_statements.table);
  first_statements = first_statement_cache{};
}

// `os` is entered as the first of its name unless one is known.  A
// statement behind the known tail is newer than every listed one of its
// name, so it is the first only when none is known; `ask` is for a full
// walk of a list that orphan placement reordered, where the output table
// answers.
void enter_first_statement(output_section_statement *os, bool ask) {
  if (!os || !os->name) return;
  auto *entry = reinterpret_cast<first_statement_entry *>(
      hash_lookup(&first_statements.table, os->name, true, false));
  if (!entry) report_error(vek_text("%P%F: can not create hash table: %E\n"));
  if (!entry->os) entry->os = ask ? output_section_first_of_name(os->name) : os;
}

// Brings the table in step with the statement list.
void sync_first_statements() {
  first_statement_cache &c = first_statements;
  if (c.ready && c.head != output_section_list) reset_first_statements();
  if (!c.ready) {
    if (!hash_table_init(&c.table, new_first_statement_entry, sizeof(first_statement_entry)))
      report_error(vek_text("%P%F: can not create hash table: %E\n"));
    c.ready = true;
    c.head = output_section_list;
    c.known_tail = nullptr;
  }
  if (output_section_list_tail == c.known_tail) return;
  output_section_statement *os = output_section_list_tail;
  while (os && os != c.known_tail)
    os = os->prev;
  // Without a known tail (a new list, or the tail moved) the whole list is
  // entered; a list that was never reordered is in creation order.
  bool full = !os && c.known_tail;
  output_section_statement *from = os ? os->next : output_section_list;
  for (; from; from = from->next)
    enter_first_statement(from, full);
  c.known_tail = output_section_list_tail;
}

output_section_statement *cached_first_of_name(const char *name) {
  sync_first_statements();
  auto *entry = reinterpret_cast<first_statement_entry *>(
      hash_lookup(&first_statements.table, name, false, false));
  return entry ? entry->os : nullptr;
}

// Records a statement orphan placement made or moved.
void note_orphan_statement(output_section_statement *os) {
  if (!first_statements.ready) return;
  enter_first_statement(os, false);
  first_statements.known_tail = output_section_list_tail;
}
} // namespace

void elf_i386_reset_orphan_places() {
  reset_first_statements();
  for (orphan_place &p : elf_i386_orphan_places) {
    p.os = nullptr;
    p.section = nullptr;
    p.stmt = nullptr;
    p.os_tail = nullptr;
  }
  elf_i386_orphan_places[ORPHAN_NONALLOC].name = nullptr;
  orphan_places_ready = false;
}

orphan_destination elf_i386_orphan_destination(uint32_t flags, int64_t elf_type, const char *name) {
  bool elf = elf_type >= 0;
  if (!(flags & (SF_ALLOC | SF_DEBUG))) return ORPHAN_NONALLOC;
  if (!(flags & SF_ALLOC)) return ORPHAN_NONE;
  if ((flags & SF_LOAD) && (elf ? elf_type == SHT_NOTE : strncmp(name, ".note", 5) == 0))
    return ORPHAN_INTERP;
  if (!(flags & (SF_LOAD | SF_CONTENTS))) return ORPHAN_BSS;
  if (flags & SF_SMALL_DATA) return ORPHAN_SDATA;
  if (!(flags & SF_READONLY)) return ORPHAN_DATA;
  bool rel = elf ? elf_type == SHT_REL || elf_type == SHT_RELA : strncmp(name, ".rel", 4) == 0;
  if (rel && (flags & SF_LOAD)) return ORPHAN_REL;
  if (!(flags & SF_CODE)) return ORPHAN_RODATA;
  return ORPHAN_TEXT;
}

bool elf_i386_same_elf_type(const kest_section *orphan, const kest_section *output) {
  if (!is_elf_section(orphan) || !is_elf_section(output)) return true;
  // An output section whose type the writer has not settled yet (SHT_NULL)
  // conflicts with nothing.
  uint32_t output_type = elf_type_of(output);
  return output_type == SHT_NULL || elf_type_of(orphan) == output_type;
}

// Rela-ness of a relocation section name: ".rela..." rather than ".rel...".
static bool is_rela_name(const char *name) {
  return strlen(name) >= 5 && name[4] == 'a';
}

output_section_statement *elf_i386_rel_statement(const char *own_name, bool dyn_reloc) {
  bool rela = is_rela_name(own_name);
  output_section_statement *rel_match = nullptr, *rel_alloc_match = nullptr;
  output_section_statement *alloc_match = nullptr, *ro_alloc_match = nullptr;
  output_section_statement *final_statement = nullptr;
  for (output_section_statement *os = output_section_list; os; os = os->next) {
    if (os->condition >= 0 && os->name && strncmp(os->name, ".rel", 4) == 0) {
      const char *rest = os->name + 4 + (os->name[4] == 'a');
      if (dyn_reloc || strcmp(rest, ".plt") == 0) break;
      bool same_kind = is_rela_name(os->name) == rela;
      if (same_kind || !rel_match) rel_match = os;
      if (os->out_section && (os->out_section->flags & SF_ALLOC) && (same_kind || !rel_alloc_match))
        rel_alloc_match = os;
    }
    final_statement = os;
    if (os->out_section && (os->out_section->flags & SF_ALLOC)) {
      alloc_match = os;
      if (os->out_section->flags & SF_READONLY) ro_alloc_match = os;
    }
  }
  if (rel_alloc_match) return rel_alloc_match;
  if (rel_match) return rel_match;
  if (ro_alloc_match) return ro_alloc_match;
  if (alloc_match) return alloc_match;
  return final_statement;
}

namespace {
enum : uint32_t {
  EXACT_MASK = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_SMALL_DATA | SF_TLS,
  CODE_MASK = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_CODE | SF_SMALL_DATA | SF_TLS,
  READONLY_MASK = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY,
  SMALL_DATA_MASK = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_TLS,
  CONTENTS_MASK = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_SMALL_DATA | SF_TLS,
};
using type_match_fn = bool (*)(const kest_section *, const kest_section *);
} // namespace

// One test of the closest-flags search: does a statement with these flags
// (and these statement flags of its own) qualify?
enum flag_test { TEST_EXACT, TEST_RELAXED };

static bool statement_qualifies(flag_test test, uint32_t orphan, uint32_t flags,
                                uint32_t own_flags) {
  uint32_t d = orphan ^ flags;
  if (test == TEST_EXACT) return !(d & EXACT_MASK);
  if ((orphan & SF_CODE) && (orphan & SF_ALLOC)) return !(d & CODE_MASK);
  if ((orphan & (SF_READONLY | SF_TLS)) && (orphan & SF_ALLOC))
    return !(d & READONLY_MASK) && !(own_flags & (SF_SMALL_DATA | SF_TLS));
  if ((orphan & SF_SMALL_DATA) && (orphan & SF_ALLOC))
    return !(d & SMALL_DATA_MASK) || ((own_flags & SF_SMALL_DATA) && !(orphan & SF_CONTENTS));
  if ((orphan & SF_CONTENTS) && (orphan & SF_ALLOC)) return !(d & CONTENTS_MASK);
  if (orphan & SF_ALLOC) return !(d & SF_ALLOC);
  return !(d & SF_DEBUG);
}

static output_section_statement *last_qualifying(kest_section *section, flag_test test,
                                                 type_match_fn match) {
  if (!output_section_list) return nullptr;
  output_section_statement *found = nullptr;
  for (output_section_statement *os = output_section_list->next; os; os = os->next) {
    uint32_t flags = os->flags;
    if (os->out_section) {
      if (match && !match(section, os->out_section)) continue;
      flags = os->out_section->flags;
    }
    if (statement_qualifies(test, section->flags, flags, os->flags)) found = os;
  }
  return found;
}

output_section_statement *closest_statement_by_flags(kest_section *section,
                                                     output_section_statement **exact_out,
                                                     type_match_fn match) {
  for (;;) {
    if (output_section_statement *exact = last_qualifying(section, TEST_EXACT, match)) {
      if (exact_out) *exact_out = exact;
      return exact;
    }
    if (!(section->flags & SF_ALLOC))
      return last_qualifying(section, TEST_RELAXED, nullptr); // no retry
    if (output_section_statement *found = last_qualifying(section, TEST_RELAXED, match))
      return found;
    if (!match) return nullptr;
    match = nullptr;
    exact_out = nullptr;
  }
}

// First call: statements of the destinations' names without flags take the
// destination's, and non-allocated orphans go before the first debugging
// section (or .comment) that follows .bss.
static void init_orphan_places() {
  orphan_places_ready = true;
  for (orphan_place &p : elf_i386_orphan_places) {
    if (!p.name) continue;
    output_section_statement *os = output_section_find(p.name);
    if (os && os->flags == 0) os->flags = p.flags;
  }
  output_section_statement *start = elf_i386_orphan_places[ORPHAN_BSS].os;
  if (!start) start = output_section_list;
  orphan_place &nonalloc = elf_i386_orphan_places[ORPHAN_NONALLOC];
  nonalloc.os = nullptr;
  for (output_section_statement *os = start; os; os = os->next) {
    if ((os->out_section && (os->out_section->flags & SF_DEBUG)) ||
        (os->name && strcmp(os->name, ".comment") == 0)) {
      nonalloc.os = os->prev;
      break;
    }
  }
  nonalloc.name = ".comment";
}

static output_section_statement *place_into(kest_section *section, output_section_statement *os) {
  add_input_section(&os->body, section, os);
  return os;
}

static output_section_statement *elf_i386_orphan_placement(kest_section *section, const char *name,
                                                           int constraint) {
  bool elf = is_elf_section(section);
  int64_t type = elf ? int64_t(elf_type_of(section)) : -1;
  const char *own_name = section->name;

  // Address-significance tables list symbol indices of one object; after a
  // link they would describe the wrong symbols, so they are left out.
  if (elf && type == SHT_LLVM_ADDRSIG_TYPE) {
    section->output_section = &kest_abs_section;
    section->flags |= SF_EXCLUDE;
    return abs_output_section;
  }

  bool dyn_reloc = false;
  if (link_info.combine_dyn_relocs && !link_info.emit_relocatable && (section->flags & SF_ALLOC)) {
    if (elf ? type == SHT_RELA : false) {
      name = ".rela.dyn";
      dyn_reloc = true;
    } else if (elf ? type == SHT_REL : strncmp(own_name, ".rel", 4) == 0) {
      name = elf || !is_rela_name(own_name) ? ".rel.dyn" : ".rela.dyn";
      dyn_reloc = true;
    }
  }

  if (constraint == 0) {
    output_section_statement *remembered = nullptr;
    bool named = false;
    for (output_section_statement *os = cached_first_of_name(name); os;
         os = output_section_next_of_name(os)) {
      named = true;
      if (os->condition < 0) continue;
      if (!os->out_section) {
        remembered = os;
        continue;
      }
      uint32_t out_flags = os->out_section->flags;
      if (out_flags == 0 || (elf_i386_same_elf_type(section, os->out_section) &&
                             !((out_flags ^ section->flags) & (SF_LOAD | SF_ALLOC))))
        return place_into(section, os);
    }
    if (remembered) return place_into(section, remembered);
    if (named) constraint = SPECIAL;
  }

  if (!orphan_places_ready) init_orphan_places();
  orphan_place *places = elf_i386_orphan_places;

  if (link_info.build_executable && !link_info.emit_relocatable &&
      (strncmp(own_name, ".kiv.warning.", 13) == 0 ||
       strncmp(own_name, ".gnu.warning.", 13) == 0)) {
    if (!places[ORPHAN_TEXT].os) places[ORPHAN_TEXT].os = output_section_find(".text");
    if (places[ORPHAN_TEXT].os) return place_into(section, places[ORPHAN_TEXT].os);
  }

  orphan_destination kind = elf_i386_orphan_destination(section->flags, type, own_name);
  orphan_place *place = kind == ORPHAN_NONE ? nullptr : &places[kind];
  output_section_statement *after = nullptr;
  if (place) {
    if (!place->os) {
      place->os = kind == ORPHAN_REL ? elf_i386_rel_statement(own_name, dyn_reloc)
                  : place->name      ? output_section_find(place->name)
                                     : nullptr;
    }
    after = place->os;
    if (!after) after = closest_statement_by_flags(section, &place->os, elf_i386_same_elf_type);
    if (!after) after = output_section_list;
  }
  output_section_statement *made =
      add_orphan_section(section, name, constraint, after, place, nullptr, nullptr);
  note_orphan_statement(made);
  return made;
}

// ---------------------------------------------------------------------------
// Libraries needed by shared libraries.
//
// A shared library names the libraries it needs (DT_NEEDED); an executable
// link must see their symbols too, found the way the run-time loader will
// find them: along -rpath-link, -rpath, the environment, the library's own
// run path and the built-in directories, never along -L.

namespace {

// The directories of the run-time loader's configuration, read when a
// search first gets that far and kept for the rest of the link.
struct loader_dirs_cache {
  bool read = false;
  std::vector<std::string> dirs;

  const std::vector<std::string> &get() {
    if (!read) dirs = read_loader_config(config.sysroot, "/etc/ld.so.conf");
    read = true;
    return dirs;
  }
};

// State of the search for one needed entry.
struct needed_search {
  needed_entry *current_needed;
  bool force;                     // second pass: version conflicts are accepted
  bool searching;                 // candidates come from the search places
  loader_dirs_cache *loader_dirs; // shared by every entry of one link
};

const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

uint32_t needed_class_of(kest *file) {
  if (!file || !is_elf_file(file)) return 0;
  elf_input_link_data *data = elf_link_data(file);
  return data ? data->needed_class : 0;
}

// A shared object's DT_SONAME name. Symbol addition records it as the
// library's needed name when the ELF data has not read it yet (that name
// is the file's path when the library has no soname).
const char *dt_name_of(kest *file) {
  if (!is_elf_file(file) || !elf_tdata(file)) return nullptr;
  if (const char *name = elf_tdata(file)->dt_name) return name;
  if (!is_shared_object(file)) return nullptr;
  const char *needed = elf_link_data(file)->needed_name;
  return needed && !strchr(needed, '/') ? needed : nullptr;
}

// The name a loaded library goes by: its DT_SONAME, else its file name.
const char *library_name_of(input_statement *input) {
  const char *name = dt_name_of(input->handle);
  return name ? name : last_component(input->file_name ? input->file_name : "");
}

// Length of `name` up to and including ".so.", or 0 when it has none.
size_t version_stem(const char *name) {
  const char *so = strstr(name, ".so.");
  return so ? size_t(so + 4 - name) : 0;
}

// An input statement already in the link that satisfies `name`; a regular
// input wins over an as-needed one.
input_statement *match_loaded_input(const char *name) {
  input_statement *found = nullptr;
  for (input_statement *input = input_file_chain.head; input; input = input->next_created) {
    if (!input->file_name || !input->handle) continue;
    bool as_needed = needed_class_of(input->handle) & LIB_AS_NEEDED;
    if (found && as_needed) continue;
    const char *dt_name = dt_name_of(input->handle);
    if (strcmp(input->file_name, name) == 0 || (dt_name && strcmp(dt_name, name) == 0)) {
      found = input;
      if (!as_needed) break;
    }
  }
  return found;
}

// Does the candidate need another version of a library already linked
// (libc.so.6 while libc.so.5 is in the link)?
bool needs_other_version(const needed_entry *needs) {
  for (input_statement *input = input_file_chain.head; input; input = input->next_created) {
    if (!is_shared_object(input->handle)) continue;
    const char *name = library_name_of(input);
    for (const needed_entry *n = needs; n; n = n->next) {
      if (strcmp(n->name, name) == 0 || strchr(n->name, '/')) continue;
      size_t stem = version_stem(n->name);
      if (stem && strncmp(name, n->name, stem) == 0) return true;
    }
  }
  return false;
}

// The input that is the same file as the candidate, or none; on the way,
// warns about inputs that are another version of the needed library.
input_statement *same_file_input(const struct stat &candidate, const needed_entry *entry) {
  size_t stem = strchr(entry->name, '/') ? 0 : version_stem(entry->name);
  for (input_statement *input = input_file_chain.head; input; input = input->next_created) {
    kest *file = input->handle;
    if (!file || (needed_class_of(file) & LIB_AS_NEEDED)) continue;
    struct stat status;
    if (kest_stat(file, &status) != 0) {
      report_error(vek_text("%P:%B: kest_stat failed: %E\n"), static_cast<const kest *>(file));
      continue;
    }
    if (status.st_dev == candidate.st_dev && status.st_ino == candidate.st_ino &&
        candidate.st_ino != 0)
      return input;
    if (stem && strncmp(library_name_of(input), entry->name, stem) == 0)
      report_error(vek_text("%P: warning: %s, needed by %B, may conflict with %s\n"), entry->name,
                   static_cast<const kest *>(entry->by), library_name_of(input));
  }
  return nullptr;
}

bool open_needed_candidate(const char *path, needed_search &search) {
  needed_entry *entry = search.current_needed;
  kest *output = link_info.output_file;
  // Most candidates of a search do not exist; only those that do get a
  // lasting copy of their name, which the handle keeps.
  if (access(path, F_OK) != 0) return false;
  const char *candidate = stat_strdup(path);
  kest *file = kest_open_read(candidate, output->target->name);
  if (!file) return false;
  if (!kest_check_format(file, FORMAT_OBJECT) || !is_shared_object(file) ||
      file->target != output->target) {
    // The loader's directories and the built-in ones hold libraries of
    // other word sizes on a multilib host; the search goes on past them
    // (said once, in the first pass).
    if (search.searching && !search.force && config.warn_incompatible_lib)
      report_error(vek_text("%P: skipping incompatible %s when searching for %s\n"), candidate,
                   entry->name);
    kest_close(file);
    return false;
  }
  if (!search.force) {
    needed_entry *needs = nullptr;
    if (!kest_elf_get_kest_needed_list(file, &needs))
      report_error(vek_text("%F%P:%B: kest_elf_get_kest_needed_list failed: %E\n"),
                   static_cast<const kest *>(file));
    if (needs && needs_other_version(needs)) {
      kest_close(file);
      return false;
    }
  }
  struct stat status;
  if (kest_stat(file, &status) != 0)
    report_error(vek_text("%F%P:%B: kest_stat failed: %E\n"), static_cast<const kest *>(file));
  const char *soname = last_component(candidate);
  if (config.trace_search) report_info(vek_text("found %s at %s\n"), soname, candidate);
  if (same_file_input(status, entry)) {
    kest_close(file);
    return true;
  }
  elf_input_link_data *data = elf_link_data(file);
  if (data) {
    data->needed_name = soname;
    data->needed_class = (needed_class_of(entry->by) & LIB_NO_ADD_NEEDED)
                             ? LIB_FROM_DT_NEEDED | LIB_NO_ADD_NEEDED | LIB_NO_NEEDED
                             : LIB_FROM_DT_NEEDED;
  }
  if (!file->target->add_symbols(file, &link_info))
    report_error(vek_text("%F%B: could not read symbols: %E\n"), static_cast<const kest *>(file));
  return true;
}

// Tries the needed name in every element of a separator-joined path.
bool search_run_path(const char *path, needed_search &search) {
  const char *name = search.current_needed->name;
  if (name[0] == '/') return open_needed_candidate(name, search);
  if (!path || !*path) return false;
  for (const char *p = path;;) {
    const char *end = strchr(p, config.rpath_separator);
    size_t length = end ? size_t(end - p) : strlen(p);
    std::string candidate = length ? std::string(p, length) + "/" + name : std::string(name);
    if (open_needed_candidate(candidate.c_str(), search)) return true;
    if (!end) return false;
    p = end + 1;
  }
}

// A library's own run path, each element under the sysroot.
std::string under_sysroot(const char *path) {
  std::string result = config.sysroot;
  for (const char *p = path; *p; p++) {
    result += *p;
    if (*p == config.rpath_separator) result += config.sysroot;
  }
  return result;
}

bool search_needed_pass(needed_search &search) {
  if (search_run_path(config.link_path, search) || search_run_path(config.run_path, search))
    return true;
  if (!config.link_path && !config.run_path && search_run_path(getenv("VEK_RUN_PATH"), search))
    return true;
  if (search_run_path(getenv("VEK_LIBRARY_PATH"), search)) return true;
  elf_link_table *table = elf_hash_table(&link_info);
  for (needed_entry *run_path = table->runpath_list; run_path; run_path = run_path->next)
    if (run_path->by == search.current_needed->by &&
        search_run_path(under_sysroot(run_path->name).c_str(), search))
      return true;
  // The loader's own configuration names the directories it will look in
  // (on a multilib host, the only place that names the i386 ones).
  for (const std::string &dir : search.loader_dirs->get())
    if (open_needed_candidate((dir + "/" + search.current_needed->name).c_str(), search))
      return true;
  for (search_dir *dir = search_dirs; dir; dir = dir->next) {
    if (dir->from_command_line) continue;
    std::string candidate = std::string(dir->name) + "/" + search.current_needed->name;
    if (open_needed_candidate(candidate.c_str(), search)) return true;
  }
  return false;
}

} // namespace

static void elf_i386_search_needed_libraries() {
  elf_link_table *table = elf_hash_table(&link_info);
  loader_dirs_cache loader_dirs;
  // Loading a library appends its own needs to the list; they are visited
  // in turn.
  for (needed_entry *entry = table->needed_list; entry; entry = entry->next) {
    if (entry->by && (needed_class_of(entry->by) & LIB_AS_NEEDED)) continue;
    bool seen = false;
    for (needed_entry *earlier = table->needed_list; earlier != entry; earlier = earlier->next)
      if (strcmp(earlier->name, entry->name) == 0 &&
          (!earlier->by || !(needed_class_of(earlier->by) & LIB_AS_NEEDED))) {
        seen = true;
        break;
      }
    if (seen) continue;
    input_statement *found = match_loaded_input(entry->name);
    if (found && !(needed_class_of(found->handle) & LIB_AS_NEEDED)) continue;
    if (config.trace_search)
      report_info(vek_text("%s needed by %B\n"), entry->name, static_cast<const kest *>(entry->by));
    needed_search search{entry, true, false, &loader_dirs};
    if (found && open_needed_candidate(found->file_name, search)) continue;
    search.searching = true;
    bool done = false;
    for (bool force : {false, true}) {
      search.force = force;
      if ((done = search_needed_pass(search))) break;
    }
    if (!done)
      report_error(vek_text("%P: warning: %s, needed by %B, not found (try using -rpath or "
                            "-rpath-link)\n"),
                   entry->name, static_cast<const kest *>(entry->by));
  }
}

// ---------------------------------------------------------------------------
// Link hooks.

static bool elf_link_table_in_use() {
  return link_info.symbol_table && link_info.symbol_table->table_kind == LINK_TABLE_ELF;
}

static bool has_eh_frame_data(kest *file) {
  kest_section *frame = kest_section_by_name(file, ".eh_frame");
  return frame && frame->size > 8 && !kest_is_abs_section(frame->output_section);
}

static void create_eh_frame_hdr_section() {
  kest *elf_input = nullptr;
  bool frame_data = false;
  for (kest *file = link_info.input_files; file; file = file->next_input) {
    if (is_elf_file(file)) elf_input = file;
    if (!frame_data && has_eh_frame_data(file)) frame_data = true;
    if (elf_input && frame_data) break;
  }
  if (!elf_input) return;
  kest_section *header = kest_make_section_with_flags(
      elf_input, ".eh_frame_hdr",
      SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED | SF_READONLY);
  if (header) {
    header->align_power = 2;
    elf_output_data *data = elf_output_of(link_info.output_file);
    if (data) data->eh_frame_hdr = header;
  } else if (frame_data) {
    report_error(vek_text("%P: warning: Cannot create .eh_frame_hdr section, --eh-frame-hdr "
                          "ignored.\n"));
  }
}

static void elf_i386_inputs_opened() {
  if (!elf_link_table_in_use()) return;
  create_build_id_section();
  // One note claims for the output only what all its inputs' code has.
  elf_merge_program_properties(&link_info);
  if (link_info.emit_relocatable) return;
  if (link_info.make_eh_frame_hdr && !link_info.native_format_compat) create_eh_frame_hdr_section();
  if (link_info.build_executable) elf_i386_search_needed_libraries();
}

// Hands every symbol a script assigns to the ELF linker, so that it can
// decide dynamic visibility before addresses are known.
static void record_assignments_in(expr_node *root) {
  std::vector<expr_node *> pending{root};
  while (!pending.empty()) {
    expr_node *node = pending.back();
    pending.pop_back();
    if (!node) continue;
    switch (node->kind) {
    case EXPR_BINARY:
      pending.push_back(node->binary.right);
      pending.push_back(node->binary.left);
      break;
    case EXPR_TRINARY:
      pending.push_back(node->trinary.if_false);
      pending.push_back(node->trinary.if_true);
      pending.push_back(node->trinary.test);
      break;
    case EXPR_UNARY:
      pending.push_back(node->unary.operand);
      break;
    case EXPR_ASSIGN:
    case EXPR_PROVIDE:
    case EXPR_PROVIDED:
      if (strcmp(node->assign.target, ".") != 0 &&
          !kest_elf_record_link_assignment(link_info.output_file, &link_info, node->assign.target,
                                           node->kind != EXPR_ASSIGN, node->assign.hidden))
        report_error(vek_text("%P%F: failed to record assignment to %s: %E\n"),
                     node->assign.target);
      pending.push_back(node->assign.source);
      break;
    default:
      break;
    }
  }
}

// A plain number assigned outside output sections (--defsym=foo=0x2000)
// defines an absolute symbol, whatever the layout: defining it now lets
// the sizing of dynamic relocations know that words holding it do not
// move with the load address.  Later passes assign it the same value.
static void define_absolute_constant(expr_node *exp) {
  if ((exp->kind != EXPR_ASSIGN && exp->kind != EXPR_PROVIDE) ||
      strcmp(exp->assign.target, ".") == 0 || !exp->assign.source ||
      exp->assign.source->kind != EXPR_VALUE)
    return;
  fold_expr(exp, &kest_abs_section, nullptr);
}

static void record_assignments(statement *s, bool top_level) {
  for (; s; s = s->next) {
    switch (s->kind) {
    case STMT_ASSIGNMENT:
      record_assignments_in(stmt_as<assignment_statement>(s)->exp);
      if (top_level && !link_info.emit_relocatable)
        define_absolute_constant(stmt_as<assignment_statement>(s)->exp);
      break;
    case STMT_OUTPUT_SECTION:
      record_assignments(stmt_as<output_section_statement>(s)->body.head, false);
      break;
    case STMT_GROUP:
      record_assignments(stmt_as<group_statement>(s)->body.head, top_level);
      break;
    default:
      break;
    }
  }
}

// The thread-local output sections form one run; the first carries the
// run's largest alignment so that the TLS segment is aligned for all.
static void settle_tls_section() {
  kest_section *first = link_info.output_file->sections;
  while (first && !(first->flags & SF_TLS))
    first = first->next;
  elf_hash_table(&link_info)->tls_section = first;
  if (!first) return;
  uint32_t power = first->align_power;
  for (kest_section *s = first->next; s && (s->flags & SF_TLS); s = s->next)
    if (s->align_power > power) power = s->align_power;
  first->align_power = power;
}

// Warning sections print their text once and take no room in the output.
static void report_warning_sections() {
  for (input_statement *input = file_chain.head; input; input = input->next) {
    if (input->symbols_only || !input->handle) continue;
    kest *file = input->handle;
    kest_section *warning = kest_section_by_name(file, ".kiv.warning");
    if (!warning) continue;
    uint32_t size = warning->size;
    char *text = static_cast<char *>(malloc_or_die(size_t(size) + 1));
    if (!kest_get_section_contents(file, warning, text, 0, size))
      report_error(vek_text("%F%B: Can't read contents of section .kiv.warning: %E\n"),
                   static_cast<const kest *>(file));
    text[size] = '\0';
    if (!link_info.callback_table->warning(&link_info, text, nullptr, file, nullptr, 0))
      internal_abort("eelf_i386", __LINE__, __func__);
    free(text);
    kest_section *out = warning->output_section;
    if (out && out->raw_size >= size) out->raw_size -= size;
    warning->size = 0;
    warning->flags |= SF_EXCLUDE | SF_KEEP;
  }
}

static void elf_i386_prepare_allocation() {
  bool elf = elf_link_table_in_use();
  if (elf) settle_tls_section();
  record_assignments(statement_list.head, true);

  const char *run_path = config.run_path;
  if (!run_path) run_path = getenv("VEK_RUN_PATH");
  for (kest *file = link_info.input_files; file; file = file->next_input) {
    elf_input_link_data *data = is_elf_file(file) ? elf_link_data(file) : nullptr;
    const char *audit = data ? data->audit_name : nullptr;
    if (!audit) continue;
    for (const char *p = audit; *p;) {
      const char *end = strchr(p, config.rpath_separator);
      size_t length = end ? size_t(end - p) : strlen(p);
      if (length) add_audit_name(elf_i386_depaudit_list, std::string(p, length).c_str());
      p += length;
      if (*p) p++;
    }
  }

  auto list_or_null = [](const std::string &list) { return list.empty() ? nullptr : list.c_str(); };
  kest_section *interp = nullptr;
  if (elf) elf_hide_file_header_symbol(&link_info);
  if (!elf_size_dynamic_sections(link_info.output_file, config.shared_name, run_path,
                                 config.filter_lib, list_or_null(elf_i386_audit_list),
                                 list_or_null(elf_i386_depaudit_list), config.aux_filter_libs,
                                 &link_info, &interp, version_list))
    report_error(vek_text("%P%F: failed to set dynamic section sizes: %E\n"));

  if (config.interp_path && interp) {
    uint32_t size = uint32_t(strlen(config.interp_path)) + 1;
    auto *contents = static_cast<uint8_t *>(kest_alloc(interp->owner, size));
    if (!contents) report_error(vek_text("%P%F: failed to set dynamic section sizes: %E\n"));
    memcpy(contents, config.interp_path, size);
    interp->contents = contents;
    interp->size = size;
  }

  report_warning_sections();
  generic_before_allocation();

  if (!kest_elf_size_dynsym_hash_dynstr(link_info.output_file, &link_info))
    report_error(vek_text("%P%F: failed to set dynamic section sizes: %E\n"));
}

// Address assignment and the program headers depend on each other: the
// header table's size moves the first sections, and the sections decide
// how many segments there are. Lay out again until the size settles,
// accepting only growth in the later tries so the loop cannot oscillate.
static void elf_i386_addresses_assigned() {
  kest *output = link_info.output_file;
  bool need_layout = elf_drop_dead_entries(output, &link_info);
  elf_output_data *data =
      is_elf_file(output) && !link_info.emit_relocatable ? elf_output_of(output) : nullptr;
  for (int tries = 10; tries > 0; tries--) {
    relaxation_loop(need_layout);
    need_layout = false;
    if (data) {
      uint32_t before = data->phdr_bytes;
      if (!phdr_list) {
        data->segments = nullptr;
        data->segments_tail = &data->segments;
        data->segment_count = 0;
      }
      if (!build_segment_map(output, &link_info))
        report_error(vek_text("%F%P: map sections to segments failed: %E\n"));
      uint32_t after = data->phdr_bytes;
      if (after != before) {
        if (tries > 6)
          need_layout = true;
        else if (after > before)
          need_layout = true;
        else
          data->phdr_bytes = before;
      }
    }
    if (!need_layout) return;
  }
  report_error(vek_text("%P%F: looping in map_segments"));
}

const emulation_ops elf_i386_emulation = {
    .prepare_parse = elf_i386_prepare_parse,
    .syslib_command = generic_syslib_command,
    .hll_command = generic_hll_command,
    .finish_parse = generic_finish_parse,
    .inputs_opened = elf_i386_inputs_opened,
    .addresses_assigned = elf_i386_addresses_assigned,
    .apply_output_arch = generic_apply_output_arch,
    .pick_default_target = generic_pick_default_target,
    .prepare_allocation = elf_i386_prepare_allocation,
    .builtin_script = elf_i386_builtin_script,
    .name = "elf_i386",
    .target_vector_name = "elf32-i386",
    .finish_link = generic_finish_link,
    .make_output_statements = nullptr,
    .open_shared_library = elf_i386_open_shared_library,
    .orphan_placement = elf_i386_orphan_placement,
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

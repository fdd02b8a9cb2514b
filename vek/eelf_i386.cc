// The i386 ELF emulation: built-in linker scripts, option extensions and the
// hooks the generic front end calls for this target.

#include <cstring>
#include <iterator>
#include <string>

#include "vek/vekemul.h"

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
    .prepare_parse = nullptr,
    .syslib_command = nullptr,
    .hll_command = nullptr,
    .finish_parse = nullptr,
    .inputs_opened = nullptr,
    .addresses_assigned = nullptr,
    .apply_output_arch = nullptr,
    .pick_default_target = generic_pick_default_target,
    .prepare_allocation = nullptr,
    .builtin_script = nullptr,
    .name = "elf_i386",
    .target_vector_name = "elf32-i386",
    .finish_link = nullptr,
    .make_output_statements = nullptr,
    .open_shared_library = nullptr,
    .orphan_placement = nullptr,
    .define_symbols = nullptr,
    .own_arguments = nullptr,
    .extend_options = elf_i386_extend_options,
    .handle_emulation_option = nullptr,
    .unclaimed_file = nullptr,
    .option_help = elf_i386_option_help,
    .known_file = nullptr,
    .extra_library_search = nullptr,
    .version_pattern_hook = nullptr,
};

// Command-line options: the one table of option descriptors drives both
// parsing passes and the --help text.

#include "vek/vekopts.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>

#include "kest/kest.h"
#include "support/alloc.h"
#include "vek/vekemul.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Where --help tells users to send bug reports.
#define VEK_BUG_ADDRESS "<vek-bugs@kiv.example>"

// Turns the command line into settings and an ordered queue of work. parse_command_line builds
// getopt tables from option_table, adjusts argv, then reads it word by word: plain switches go
// straight into config and link_info, while input files, libraries, scripts and similar items are
// appended to statement_requests. A queued request carries a snapshot of the positional switches
// in force at that point, which restore_request_state can put back later. The current emulation is
// offered an option before the generic handler. finish_parsing closes open groups and settles
// defaults that depend on the whole line.
statement_request_queue statement_requests;
// Plugins in command-line order. -plugin-opt appends to the last entry, so an option belongs to
// the -plugin before it.
std::vector<plugin_request> plugin_requests;

namespace {

// Value codes of the options without a short letter. Aliases share a code.
enum option_code : int {
  // Numbering starts above the character codes used as short letters, so one switch in
  // handle_option can serve both kinds. It also keeps clear of 1 and '?', which getopt returns for
  // its own purposes.
  OPT_NO_EXPORT_DYNAMIC = 150,
  OPT_EB,
  OPT_EL,
  OPT_SYSROOT,
  OPT_NO_OMAGIC,
  OPT_PLUGIN,
  OPT_PLUGIN_OPT,
  OPT_QY,
  OPT_STRIP_DISCARDED,
  OPT_NO_STRIP_DISCARDED,
  OPT_DEFAULT_SCRIPT,
  OPT_UNIQUE,
  OPT_UR,
  OPT_DISCARD_NONE,
  OPT_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPT_NO_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPT_AS_NEEDED,
  OPT_NO_AS_NEEDED,
  OPT_ASSERT,
  OPT_BDYNAMIC,
  OPT_BSTATIC,
  OPT_BSYMBOLIC,
  OPT_BSYMBOLIC_FUNCTIONS,
  OPT_CHECK_SECTIONS,
  OPT_NO_CHECK_SECTIONS,
  OPT_COPY_DT_NEEDED_ENTRIES,
  OPT_NO_COPY_DT_NEEDED_ENTRIES,
  OPT_CREF,
  OPT_DEFSYM,
  OPT_DEMANGLE,
  OPT_EMBEDDED_RELOCS,
  OPT_FATAL_WARNINGS,
  OPT_NO_FATAL_WARNINGS,
  OPT_FINI,
  OPT_FORCE_EXE_SUFFIX,
  OPT_GC_SECTIONS,
  OPT_NO_GC_SECTIONS,
  OPT_PRINT_GC_SECTIONS,
  OPT_NO_PRINT_GC_SECTIONS,
  OPT_HASH_SIZE,
  OPT_HELP,
  OPT_INIT,
  OPT_MAP,
  OPT_NO_DEFINE_COMMON,
  OPT_NO_DEMANGLE,
  OPT_NO_KEEP_MEMORY,
  OPT_NO_UNDEFINED,
  OPT_ALLOW_SHLIB_UNDEFINED,
  OPT_NO_ALLOW_SHLIB_UNDEFINED,
  OPT_ALLOW_MULTIPLE_DEFINITION,
  OPT_NO_UNDEFINED_VERSION,
  OPT_DEFAULT_SYMVER,
  OPT_DEFAULT_IMPORTED_SYMVER,
  OPT_NO_WARN_MISMATCH,
  OPT_NO_WARN_SEARCH_MISMATCH,
  OPT_NO_WHOLE_ARCHIVE,
  OPT_NOINHIBIT_EXEC,
  OPT_NOSTDLIB,
  OPT_OFORMAT,
  OPT_QMAGIC,
  OPT_REDUCE_MEMORY_OVERHEADS,
  OPT_RELAX,
  OPT_NO_RELAX,
  OPT_RETAIN_SYMBOLS_FILE,
  OPT_RPATH,
  OPT_RPATH_LINK,
  OPT_SHARED,
  OPT_PIE,
  OPT_SORT_COMMON,
  OPT_SORT_SECTION,
  OPT_SPARE_DYNAMIC_TAGS,
  OPT_SPLIT_BY_FILE,
  OPT_SPLIT_BY_RELOC,
  OPT_STATS,
  OPT_TARGET_HELP,
  OPT_TASK_LINK,
  OPT_TRADITIONAL_FORMAT,
  OPT_SECTION_START,
  OPT_TBSS,
  OPT_TDATA,
  OPT_TTEXT,
  OPT_TTEXT_SEGMENT,
  OPT_UNRESOLVED_SYMBOLS,
  OPT_VERBOSE,
  OPT_VERSION_SCRIPT,
  OPT_VERSION_EXPORTS_SECTION,
  OPT_DYNAMIC_LIST_DATA,
  OPT_DYNAMIC_LIST_CPP_NEW,
  OPT_DYNAMIC_LIST_CPP_TYPEINFO,
  OPT_DYNAMIC_LIST,
  OPT_WARN_COMMON,
  OPT_WARN_CONSTRUCTORS,
  OPT_WARN_MULTIPLE_GP,
  OPT_WARN_ONCE,
  OPT_WARN_SECTION_ALIGN,
  OPT_WARN_SHARED_TEXTREL,
  OPT_WARN_ALTERNATE_EM,
  OPT_WARN_UNRESOLVED_SYMBOLS,
  OPT_ERROR_UNRESOLVED_SYMBOLS,
  OPT_WHOLE_ARCHIVE,
  OPT_WRAP,
};

} // namespace

// A null long_name makes a letter-only option and a letter of 0 a long-only one. A null help text
// makes the row an alias that --help prints together with the row above it.
#define ROW(long_name, kind, code, letter, arg, help, dash)                                        \
  option_descriptor {                                                                              \
    long_name, kind, code, letter, arg, help, dash                                                 \
  }
// Breaks a help text and indents its next line to sit under the help column.
#define HELP_NL "\n                                "

// Row order matters: --help prints in this order and joins a row without help text to the nearest
// row above that has one, so aliases must directly follow their main row. Names such as
// "sysroot=<DIRECTORY>" carry their argument for the help text; getopt compares just the part
// typed before '=', so --sysroot=/x matches as an abbreviation. The size is declared elsewhere and
// must be kept in step with the rows.
const option_descriptor option_table[option_table_size] = {
    ROW(nullptr, ARG_REQUIRED, 'a', 'a', "KEYWORD",
        "Shared library control for HP/UX compatibility", DASH_ONE),
    ROW("architecture", ARG_REQUIRED, 'A', 'A', "ARCH", "Set architecture", DASH_TWO),
    ROW("format", ARG_REQUIRED, 'b', 'b', "TARGET", "Specify target for following input files",
        DASH_TWO),
    ROW("mri-script", ARG_REQUIRED, 'c', 'c', "FILE", "Read MRI format linker script", DASH_TWO),
    ROW("dc", ARG_NONE, 'd', 'd', nullptr, "Force common symbols to be defined", DASH_ONE),
    ROW("dp", ARG_NONE, 'd', 0, nullptr, nullptr, DASH_ONE),
    ROW("entry", ARG_REQUIRED, 'e', 'e', "ADDRESS", "Set start address", DASH_TWO),
    ROW("export-dynamic", ARG_NONE, 'E', 'E', nullptr, "Export all dynamic symbols", DASH_TWO),
    ROW("no-export-dynamic", ARG_NONE, OPT_NO_EXPORT_DYNAMIC, 0, nullptr,
        "Undo the effect of --export-dynamic", DASH_TWO),
    ROW("EB", ARG_NONE, OPT_EB, 0, nullptr, "Link big-endian objects", DASH_ONE),
    ROW("EL", ARG_NONE, OPT_EL, 0, nullptr, "Link little-endian objects", DASH_ONE),
    ROW("auxiliary", ARG_REQUIRED, 'f', 'f', "SHLIB",
        "Auxiliary filter for shared object symbol table", DASH_TWO),
    ROW("filter", ARG_REQUIRED, 'F', 'F', "SHLIB", "Filter for shared object symbol table",
        DASH_TWO),
    ROW(nullptr, ARG_NONE, 'g', 'g', nullptr, "Ignored", DASH_ONE),
    ROW("gpsize", ARG_REQUIRED, 'G', 'G', "SIZE", "Small data size (if no size, same as --shared)",
        DASH_TWO),
    ROW("soname", ARG_REQUIRED, 'h', 'h', "FILENAME", "Set internal name of shared library",
        DASH_ONE),
    ROW("dynamic-linker", ARG_REQUIRED, 'I', 'I', "PROGRAM",
        "Set PROGRAM as the dynamic linker to use", DASH_TWO),
    ROW("library", ARG_REQUIRED, 'l', 'l', "LIBNAME", "Search for library LIBNAME", DASH_TWO),
    ROW("library-path", ARG_REQUIRED, 'L', 'L', "DIRECTORY", "Add DIRECTORY to library search path",
        DASH_TWO),
    ROW("sysroot=<DIRECTORY>", ARG_REQUIRED, OPT_SYSROOT, 0, nullptr,
        "Override the default sysroot location", DASH_TWO),
    ROW(nullptr, ARG_REQUIRED, 'm', 'm', "EMULATION", "Set emulation", DASH_ONE),
    ROW("print-map", ARG_NONE, 'M', 'M', nullptr, "Print map file on standard output", DASH_TWO),
    ROW("nmagic", ARG_NONE, 'n', 'n', nullptr, "Do not page align data", DASH_TWO),
    ROW("omagic", ARG_NONE, 'N', 'N', nullptr, "Do not page align data, do not make text readonly",
        DASH_EXACTLY_TWO),
    ROW("no-omagic", ARG_NONE, OPT_NO_OMAGIC, 0, nullptr, "Page align data, make text readonly",
        DASH_EXACTLY_TWO),
    ROW("output", ARG_REQUIRED, 'o', 'o', "FILE", "Set output file name", DASH_EXACTLY_TWO),
    ROW(nullptr, ARG_REQUIRED, 'O', 'O', nullptr, "Optimize output file", DASH_ONE),
    ROW("plugin", ARG_REQUIRED, OPT_PLUGIN, 0, "PLUGIN", "Load named plugin", DASH_ONE),
    ROW("plugin-opt", ARG_REQUIRED, OPT_PLUGIN_OPT, 0, "ARG", "Send arg to last-loaded plugin",
        DASH_ONE),
    ROW("Qy", ARG_NONE, OPT_QY, 0, nullptr, "Ignored for SVR4 compatibility", DASH_ONE),
    ROW("emit-relocs", ARG_NONE, 'q', 'q', nullptr, "Generate relocations in final output",
        DASH_TWO),
    ROW("relocatable", ARG_NONE, 'r', 'r', nullptr, "Generate relocatable output", DASH_TWO),
    ROW(nullptr, ARG_NONE, 'i', 'i', nullptr, nullptr, DASH_ONE),
    ROW("just-symbols", ARG_REQUIRED, 'R', 'R', "FILE",
        "Just link symbols (if directory, same as --rpath)", DASH_TWO),
    ROW("strip-all", ARG_NONE, 's', 's', nullptr, "Strip all symbols", DASH_TWO),
    ROW("strip-debug", ARG_NONE, 'S', 'S', nullptr, "Strip debugging symbols", DASH_TWO),
    ROW("strip-discarded", ARG_NONE, OPT_STRIP_DISCARDED, 0, nullptr,
        "Strip symbols in discarded sections", DASH_TWO),
    ROW("no-strip-discarded", ARG_NONE, OPT_NO_STRIP_DISCARDED, 0, nullptr,
        "Do not strip symbols in discarded sections", DASH_TWO),
    ROW("trace", ARG_NONE, 't', 't', nullptr, "Trace file opens", DASH_TWO),
    ROW("script", ARG_REQUIRED, 'T', 'T', "FILE", "Read linker script", DASH_TWO),
    ROW("default-script", ARG_REQUIRED, OPT_DEFAULT_SCRIPT, 0, "FILE", "Read default linker script",
        DASH_TWO),
    ROW("dT", ARG_REQUIRED, OPT_DEFAULT_SCRIPT, 0, nullptr, nullptr, DASH_ONE),
    ROW("undefined", ARG_REQUIRED, 'u', 'u', "SYMBOL", "Start with undefined reference to SYMBOL",
        DASH_TWO),
    ROW("unique", ARG_OPTIONAL, OPT_UNIQUE, 0, "[=SECTION]",
        "Don't merge input [SECTION | orphan] sections", DASH_TWO),
    ROW("Ur", ARG_NONE, OPT_UR, 0, nullptr, "Build global constructor/destructor tables", DASH_ONE),
    ROW("version", ARG_NONE, 'v', 'v', nullptr, "Print version information", DASH_TWO),
    ROW(nullptr, ARG_NONE, 'V', 'V', nullptr, "Print version and emulation information", DASH_ONE),
    ROW("discard-all", ARG_NONE, 'x', 'x', nullptr, "Discard all local symbols", DASH_TWO),
    ROW("discard-locals", ARG_NONE, 'X', 'X', nullptr, "Discard temporary local symbols (default)",
        DASH_TWO),
    ROW("discard-none", ARG_NONE, OPT_DISCARD_NONE, 0, nullptr, "Don't discard any local symbols",
        DASH_TWO),
    ROW("trace-symbol", ARG_REQUIRED, 'y', 'y', "SYMBOL", "Trace mentions of SYMBOL", DASH_TWO),
    ROW(nullptr, ARG_REQUIRED, 'Y', 'Y', "PATH", "Default search path for Solaris compatibility",
        DASH_ONE),
    ROW("start-group", ARG_NONE, '(', '(', nullptr, "Start a group", DASH_TWO),
    ROW("end-group", ARG_NONE, ')', ')', nullptr, "End a group", DASH_TWO),
    ROW("accept-unknown-input-arch", ARG_NONE, OPT_ACCEPT_UNKNOWN_INPUT_ARCH, 0, nullptr,
        "Accept input files whose architecture cannot be determined", DASH_TWO),
    ROW("no-accept-unknown-input-arch", ARG_NONE, OPT_NO_ACCEPT_UNKNOWN_INPUT_ARCH, 0, nullptr,
        "Reject input files whose architecture is unknown", DASH_TWO),
    ROW("add-needed", ARG_NONE, OPT_COPY_DT_NEEDED_ENTRIES, 0, nullptr, nullptr, DASH_HIDDEN),
    ROW("no-add-needed", ARG_NONE, OPT_NO_COPY_DT_NEEDED_ENTRIES, 0, nullptr, nullptr, DASH_HIDDEN),
    ROW("as-needed", ARG_NONE, OPT_AS_NEEDED, 0, nullptr,
        "Only set DT_NEEDED for following dynamic libs if used", DASH_TWO),
    ROW("no-as-needed", ARG_NONE, OPT_NO_AS_NEEDED, 0, nullptr,
        "Always set DT_NEEDED for dynamic libraries mentioned on" HELP_NL "the command line",
        DASH_TWO),
    ROW("assert", ARG_REQUIRED, OPT_ASSERT, 0, "KEYWORD", "Ignored for SunOS compatibility",
        DASH_ONE),
    ROW("Bdynamic", ARG_NONE, OPT_BDYNAMIC, 0, nullptr, "Link against shared libraries", DASH_ONE),
    ROW("dy", ARG_NONE, OPT_BDYNAMIC, 0, nullptr, nullptr, DASH_ONE),
    ROW("call_shared", ARG_NONE, OPT_BDYNAMIC, 0, nullptr, nullptr, DASH_ONE),
    ROW("Bstatic", ARG_NONE, OPT_BSTATIC, 0, nullptr, "Do not link against shared libraries",
        DASH_ONE),
    ROW("dn", ARG_NONE, OPT_BSTATIC, 0, nullptr, nullptr, DASH_ONE),
    ROW("non_shared", ARG_NONE, OPT_BSTATIC, 0, nullptr, nullptr, DASH_ONE),
    ROW("static", ARG_NONE, OPT_BSTATIC, 0, nullptr, nullptr, DASH_ONE),
    ROW("Bsymbolic", ARG_NONE, OPT_BSYMBOLIC, 0, nullptr, "Bind global references locally",
        DASH_ONE),
    ROW("Bsymbolic-functions", ARG_NONE, OPT_BSYMBOLIC_FUNCTIONS, 0, nullptr,
        "Bind global function references locally", DASH_ONE),
    ROW("check-sections", ARG_NONE, OPT_CHECK_SECTIONS, 0, nullptr,
        "Check section addresses for overlaps (default)", DASH_TWO),
    ROW("no-check-sections", ARG_NONE, OPT_NO_CHECK_SECTIONS, 0, nullptr,
        "Do not check section addresses for overlaps", DASH_TWO),
    ROW("copy-dt-needed-entries", ARG_NONE, OPT_COPY_DT_NEEDED_ENTRIES, 0, nullptr,
        "Copy DT_NEEDED links mentioned inside DSOs that follow", DASH_TWO),
    ROW("no-copy-dt-needed-entries", ARG_NONE, OPT_NO_COPY_DT_NEEDED_ENTRIES, 0, nullptr,
        "Do not copy DT_NEEDED links mentioned inside DSOs that follow", DASH_TWO),
    ROW("cref", ARG_NONE, OPT_CREF, 0, nullptr, "Output cross reference table", DASH_TWO),
    ROW("defsym", ARG_REQUIRED, OPT_DEFSYM, 0, "SYMBOL=EXPRESSION", "Define a symbol", DASH_TWO),
    ROW("demangle", ARG_OPTIONAL, OPT_DEMANGLE, 0, "[=STYLE]",
        "Demangle symbol names [using STYLE]", DASH_TWO),
    ROW("embedded-relocs", ARG_NONE, OPT_EMBEDDED_RELOCS, 0, nullptr, "Generate embedded relocs",
        DASH_TWO),
    ROW("fatal-warnings", ARG_NONE, OPT_FATAL_WARNINGS, 0, nullptr, "Treat warnings as errors",
        DASH_TWO),
    ROW("no-fatal-warnings", ARG_NONE, OPT_NO_FATAL_WARNINGS, 0, nullptr,
        "Do not treat warnings as errors (default)", DASH_TWO),
    ROW("fini", ARG_REQUIRED, OPT_FINI, 0, "SYMBOL", "Call SYMBOL at unload-time", DASH_ONE),
    ROW("force-exe-suffix", ARG_NONE, OPT_FORCE_EXE_SUFFIX, 0, nullptr,
        "Force generation of file with .exe suffix", DASH_TWO),
    ROW("gc-sections", ARG_NONE, OPT_GC_SECTIONS, 0, nullptr,
        "Remove unused sections (on some targets)", DASH_TWO),
    ROW("no-gc-sections", ARG_NONE, OPT_NO_GC_SECTIONS, 0, nullptr,
        "Don't remove unused sections (default)", DASH_TWO),
    ROW("print-gc-sections", ARG_NONE, OPT_PRINT_GC_SECTIONS, 0, nullptr,
        "List removed unused sections on stderr", DASH_TWO),
    ROW("no-print-gc-sections", ARG_NONE, OPT_NO_PRINT_GC_SECTIONS, 0, nullptr,
        "Do not list removed unused sections", DASH_TWO),
    ROW("hash-size=<NUMBER>", ARG_REQUIRED, OPT_HASH_SIZE, 0, nullptr,
        "Set default hash table size close to <NUMBER>", DASH_TWO),
    ROW("help", ARG_NONE, OPT_HELP, 0, nullptr, "Print option help", DASH_TWO),
    ROW("init", ARG_REQUIRED, OPT_INIT, 0, "SYMBOL", "Call SYMBOL at load-time", DASH_ONE),
    ROW("Map", ARG_REQUIRED, OPT_MAP, 0, "FILE", "Write a map file", DASH_ONE),
    ROW("no-define-common", ARG_NONE, OPT_NO_DEFINE_COMMON, 0, nullptr,
        "Do not define Common storage", DASH_TWO),
    ROW("no-demangle", ARG_NONE, OPT_NO_DEMANGLE, 0, nullptr, "Do not demangle symbol names",
        DASH_TWO),
    ROW("no-keep-memory", ARG_NONE, OPT_NO_KEEP_MEMORY, 0, nullptr,
        "Use less memory and more disk I/O", DASH_TWO),
    ROW("no-undefined", ARG_NONE, OPT_NO_UNDEFINED, 0, nullptr,
        "Do not allow unresolved references in object files", DASH_TWO),
    ROW("allow-shlib-undefined", ARG_NONE, OPT_ALLOW_SHLIB_UNDEFINED, 0, nullptr,
        "Allow unresolved references in shared libaries", DASH_TWO),
    ROW("no-allow-shlib-undefined", ARG_NONE, OPT_NO_ALLOW_SHLIB_UNDEFINED, 0, nullptr,
        "Do not allow unresolved references in shared libs", DASH_TWO),
    ROW("allow-multiple-definition", ARG_NONE, OPT_ALLOW_MULTIPLE_DEFINITION, 0, nullptr,
        "Allow multiple definitions", DASH_TWO),
    ROW("no-undefined-version", ARG_NONE, OPT_NO_UNDEFINED_VERSION, 0, nullptr,
        "Disallow undefined version", DASH_TWO),
    ROW("default-symver", ARG_NONE, OPT_DEFAULT_SYMVER, 0, nullptr, "Create default symbol version",
        DASH_TWO),
    ROW("default-imported-symver", ARG_NONE, OPT_DEFAULT_IMPORTED_SYMVER, 0, nullptr,
        "Create default symbol version for imported symbols", DASH_TWO),
    ROW("no-warn-mismatch", ARG_NONE, OPT_NO_WARN_MISMATCH, 0, nullptr,
        "Don't warn about mismatched input files", DASH_TWO),
    ROW("no-warn-search-mismatch", ARG_NONE, OPT_NO_WARN_SEARCH_MISMATCH, 0, nullptr,
        "Don't warn on finding an incompatible library", DASH_TWO),
    ROW("no-whole-archive", ARG_NONE, OPT_NO_WHOLE_ARCHIVE, 0, nullptr, "Turn off --whole-archive",
        DASH_TWO),
    ROW("noinhibit-exec", ARG_NONE, OPT_NOINHIBIT_EXEC, 0, nullptr,
        "Create an output file even if errors occur", DASH_TWO),
    ROW("noinhibit_exec", ARG_NONE, OPT_NOINHIBIT_EXEC, 0, nullptr, nullptr, DASH_HIDDEN),
    ROW("nostdlib", ARG_NONE, OPT_NOSTDLIB, 0, nullptr,
        "Only use library directories specified on" HELP_NL "the command line", DASH_ONE),
    ROW("oformat", ARG_REQUIRED, OPT_OFORMAT, 0, "TARGET", "Specify target of output file",
        DASH_EXACTLY_TWO),
    ROW("qmagic", ARG_NONE, OPT_QMAGIC, 0, nullptr, "Ignored for Linux compatibility", DASH_ONE),
    ROW("reduce-memory-overheads", ARG_NONE, OPT_REDUCE_MEMORY_OVERHEADS, 0, nullptr,
        "Reduce memory overheads, possibly taking much longer", DASH_TWO),
    ROW("relax", ARG_NONE, OPT_RELAX, 0, nullptr,
        "Reduce code size by using target specific optimizations", DASH_TWO),
    ROW("no-relax", ARG_NONE, OPT_NO_RELAX, 0, nullptr,
        "Do not use relaxation techniques to reduce code size", DASH_TWO),
    ROW("retain-symbols-file", ARG_REQUIRED, OPT_RETAIN_SYMBOLS_FILE, 0, "FILE",
        "Keep only symbols listed in FILE", DASH_TWO),
    ROW("rpath", ARG_REQUIRED, OPT_RPATH, 0, "PATH", "Set runtime shared library search path",
        DASH_ONE),
    ROW("rpath-link", ARG_REQUIRED, OPT_RPATH_LINK, 0, "PATH",
        "Set link time shared library search path", DASH_ONE),
    ROW("shared", ARG_NONE, OPT_SHARED, 0, nullptr, "Create a shared library", DASH_ONE),
    ROW("Bshareable", ARG_NONE, OPT_SHARED, 0, nullptr, nullptr, DASH_ONE),
    ROW("pie", ARG_NONE, OPT_PIE, 0, nullptr, "Create a position independent executable", DASH_ONE),
    ROW("pic-executable", ARG_NONE, OPT_PIE, 0, nullptr, nullptr, DASH_TWO),
    ROW("sort-common", ARG_OPTIONAL, OPT_SORT_COMMON, 0, "[=ascending|descending]",
        "Sort common symbols by alignment [in specified order]", DASH_TWO),
    ROW("sort_common", ARG_OPTIONAL, OPT_SORT_COMMON, 0, nullptr, nullptr, DASH_HIDDEN),
    ROW("sort-section", ARG_REQUIRED, OPT_SORT_SECTION, 0, "name|alignment",
        "Sort sections by name or maximum alignment", DASH_TWO),
    ROW("spare-dynamic-tags", ARG_REQUIRED, OPT_SPARE_DYNAMIC_TAGS, 0, "COUNT",
        "How many tags to reserve in .dynamic section", DASH_TWO),
    ROW("split-by-file", ARG_OPTIONAL, OPT_SPLIT_BY_FILE, 0, "[=SIZE]",
        "Split output sections every SIZE octets", DASH_TWO),
    ROW("split-by-reloc", ARG_OPTIONAL, OPT_SPLIT_BY_RELOC, 0, "[=COUNT]",
        "Split output sections every COUNT relocs", DASH_TWO),
    ROW("stats", ARG_NONE, OPT_STATS, 0, nullptr, "Print memory usage statistics", DASH_TWO),
    ROW("target-help", ARG_NONE, OPT_TARGET_HELP, 0, nullptr, "Display target specific options",
        DASH_TWO),
    ROW("task-link", ARG_REQUIRED, OPT_TASK_LINK, 0, "SYMBOL", "Do task level linking", DASH_TWO),
    ROW("traditional-format", ARG_NONE, OPT_TRADITIONAL_FORMAT, 0, nullptr,
        "Use same format as native linker", DASH_TWO),
    ROW("section-start", ARG_REQUIRED, OPT_SECTION_START, 0, "SECTION=ADDRESS",
        "Set address of named section", DASH_TWO),
    ROW("Tbss", ARG_REQUIRED, OPT_TBSS, 0, "ADDRESS", "Set address of .bss section", DASH_ONE),
    ROW("Tdata", ARG_REQUIRED, OPT_TDATA, 0, "ADDRESS", "Set address of .data section", DASH_ONE),
    ROW("Ttext", ARG_REQUIRED, OPT_TTEXT, 0, "ADDRESS", "Set address of .text section", DASH_ONE),
    ROW("Ttext-segment", ARG_REQUIRED, OPT_TTEXT_SEGMENT, 0, "ADDRESS",
        "Set address of text segment", DASH_ONE),
    ROW("unresolved-symbols=<method>", ARG_REQUIRED, OPT_UNRESOLVED_SYMBOLS, 0, nullptr,
        "How to handle unresolved symbols.  <method> is:" HELP_NL
        "ignore-all, report-all, ignore-in-object-files," HELP_NL "ignore-in-shared-libs",
        DASH_TWO),
    ROW("verbose", ARG_NONE, OPT_VERBOSE, 0, nullptr, "Output lots of information during link",
        DASH_TWO),
    ROW("dll-verbose", ARG_NONE, OPT_VERBOSE, 0, nullptr, nullptr, DASH_HIDDEN),
    ROW("version-script", ARG_REQUIRED, OPT_VERSION_SCRIPT, 0, "FILE",
        "Read version information script", DASH_TWO),
    ROW("version-exports-section", ARG_REQUIRED, OPT_VERSION_EXPORTS_SECTION, 0, "SYMBOL",
        "Take export symbols list from .exports, using" HELP_NL "SYMBOL as the version.", DASH_TWO),
    ROW("dynamic-list-data", ARG_NONE, OPT_DYNAMIC_LIST_DATA, 0, nullptr,
        "Add data symbols to dynamic list", DASH_TWO),
    ROW("dynamic-list-cpp-new", ARG_NONE, OPT_DYNAMIC_LIST_CPP_NEW, 0, nullptr,
        "Use C++ operator new/delete dynamic list", DASH_TWO),
    ROW("dynamic-list-cpp-typeinfo", ARG_NONE, OPT_DYNAMIC_LIST_CPP_TYPEINFO, 0, nullptr,
        "Use C++ typeinfo dynamic list", DASH_TWO),
    ROW("dynamic-list", ARG_REQUIRED, OPT_DYNAMIC_LIST, 0, "FILE", "Read dynamic list", DASH_TWO),
    ROW("warn-common", ARG_NONE, OPT_WARN_COMMON, 0, nullptr, "Warn about duplicate common symbols",
        DASH_TWO),
    ROW("warn-constructors", ARG_NONE, OPT_WARN_CONSTRUCTORS, 0, nullptr,
        "Warn if global constructors/destructors are seen", DASH_TWO),
    ROW("warn-multiple-gp", ARG_NONE, OPT_WARN_MULTIPLE_GP, 0, nullptr,
        "Warn if the multiple GP values are used", DASH_TWO),
    ROW("warn-once", ARG_NONE, OPT_WARN_ONCE, 0, nullptr, "Warn only once per undefined symbol",
        DASH_TWO),
    ROW("warn-section-align", ARG_NONE, OPT_WARN_SECTION_ALIGN, 0, nullptr,
        "Warn if start of section changes due to alignment", DASH_TWO),
    ROW("warn-shared-textrel", ARG_NONE, OPT_WARN_SHARED_TEXTREL, 0, nullptr,
        "Warn if shared object has DT_TEXTREL", DASH_TWO),
    ROW("warn-alternate-em", ARG_NONE, OPT_WARN_ALTERNATE_EM, 0, nullptr,
        "Warn if an object has alternate ELF machine code", DASH_TWO),
    ROW("warn-unresolved-symbols", ARG_NONE, OPT_WARN_UNRESOLVED_SYMBOLS, 0, nullptr,
        "Report unresolved symbols as warnings", DASH_TWO),
    ROW("error-unresolved-symbols", ARG_NONE, OPT_ERROR_UNRESOLVED_SYMBOLS, 0, nullptr,
        "Report unresolved symbols as errors", DASH_TWO),
    ROW("whole-archive", ARG_NONE, OPT_WHOLE_ARCHIVE, 0, nullptr,
        "Include all objects from following archives", DASH_TWO),
    ROW("wrap", ARG_REQUIRED, OPT_WRAP, 0, "SYMBOL", "Use wrapper functions for SYMBOL", DASH_TWO),
};

#undef ROW
#undef HELP_NL

namespace {

// --- small helpers ---------------------------------------------------------

[[noreturn]] void fatal_usage() {
  // Callers put the specific complaint out first through report_error; this adds the hint and ends
  // the program with status 1.
  report_error(vek_text("%P%F: use the --help option for usage information\n"));
  exit_with_hooks(1); // not reached: %F ends the process
}

// A number with the usual base prefixes (0x hexadecimal, 0 octal); false on
// empty text or trailing characters.
bool parse_number(const char *text, uint32_t *value) {
  char *end;
  errno = 0;
  // Base 0 lets the prefix decide: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  unsigned long v = std::strtoul(text, &end, 0);
  // end == text means no digits were found, and a non-null *end means something followed them, as
  // in "12k". *value is left untouched in both cases.
  if (end == text || *end != '\0') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// A hexadecimal address, "0x" prefix optional.
uint32_t parse_hex_address(const char *text) {
  char *end;
  // Base 16 applies with or without the prefix, so "400000" means 0x400000 here, while
  // parse_number would read it as decimal.
  unsigned long v = std::strtoul(text, &end, 16);
  // %F ends the program inside report_error, so the return below is reached with a fully converted
  // number.
  if (end == text || *end != '\0') report_error(vek_text("%P%F: invalid hex number `%s'\n"), text);
  return static_cast<uint32_t>(v);
}

// Is `element` one of the `separator`-separated elements of `list`?
bool list_holds(const char *list, char separator, const char *element) {
  // Elements are compared whole, by length and then by bytes: "/usr" (4) is not found in
  // "/usr/lib:/lib", whose elements have lengths 8 and 4 but differ in content.
  size_t length = std::strlen(element);
  for (const char *p = list; p;) {
    const char *end = std::strchr(p, separator);
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == length && std::memcmp(p, element, n) == 0) return true;
    // Without a further separator p becomes null and ends the loop after the last element.
    p = end ? end + 1 : nullptr;
  }
  return false;
}

// Returns the list to use from now on. `list` must be null or come from the heap, and the old
// pointer is invalid afterwards because realloc may move it, so callers assign the result back to
// the same variable.
char *append_to_list(char *list, char separator, const char *element) {
  if (!list) return strdup_or_die(element);
  size_t old_length = std::strlen(list), length = std::strlen(element);
  // Room for the old text, the separator, the new element and the null: "/a" plus "/b" needs 2 + 1
  // + 2 + 1 = 6 bytes.
  char *joined = static_cast<char *>(realloc_or_die(list, old_length + 1 + length + 1));
  joined[old_length] = separator;
  // Copies length + 1 bytes, so the element's own terminating null ends the joined list.
  std::memcpy(joined + old_length + 1, element, length + 1);
  return joined;
}

// Declared early because the code below calls these three, while their definitions stand near the
// end in a reopened anonymous namespace.
void add_elf_options(std::string &short_options, std::vector<struct option> &long_options);
bool handle_emulation_option_hook(int code, const char *arg);
bool handle_elf_option(int code, const char *arg);

// --- option state kept while parsing ---------------------------------------

struct parse_state {
  const char *input_target = nullptr; // -b
  // What an unresolved symbol leads to when it is reported at all. --warn-unresolved-symbols and
  // --error-unresolved-symbols change it through set_report_method.
  int report_method = REPORT_ERROR;
  // Number of groups started and not yet ended. ')' refuses to take it below zero, and
  // finish_parsing brings it back to zero.
  int open_groups = 0;
  const char *default_search_path = nullptr; // -Y, last wins
};

// Reset at the start of parse_command_line. Options such as -b, -Y and the group markers leave
// their effect here for later options and for finish_parsing.
parse_state state;

statement_request_state current_request_state() {
  return statement_request_state{static_cast<uint8_t>(config.include_whole_archives != 0),
                                 static_cast<uint8_t>(config.needed_only_if_used != 0),
                                 static_cast<uint8_t>(config.copy_needed_entries != 0),
                                 static_cast<uint8_t>(config.search_shared_libs != 0),
                                 static_cast<uint8_t>(config.lazy_objects != 0),
                                 state.input_target};
}

// The snapshot is taken at the moment of queueing. For "--whole-archive a.a --no-whole-archive
// b.a" the request for a.a records 1 and the one for b.a records 0, although config ends up at 0.
// A handler that changes such a switch must therefore do so before it queues.
void queue_request(statement_request_kind kind, const char *name, uint32_t value = 0,
                   const char *segment = nullptr) {
  statement_requests.requests.push_back(
      statement_request{kind, current_request_state(), name, segment, value});
}

// -Ttext and friends: one request per segment name; a repeated option only
// changes the address.
void queue_segment_start(const char *section_name, const char *argument) {
  uint32_t value = parse_hex_address(argument);
  // The segment name is the section name without its dot: ".text" gives "text" and ".text-segment"
  // gives "text-segment".
  const char *segment = section_name + 1;
  for (statement_request &request : statement_requests.requests)
    if (request.kind == REQ_SEGMENT_START && std::strcmp(request.segment, segment) == 0) {
      // The earlier request keeps its place in the queue and takes the new address, so "-Ttext
      // 1000 -Ttext 2000" leaves one request with 0x2000.
      request.value = value;
      return;
    }
  queue_request(REQ_SEGMENT_START, section_name, value, segment);
}

// Splits SECTION=ADDRESS at the first '='. ".data=1000" queues the name ".data" with the value
// 0x1000. Unlike queue_segment_start, a repeated section gets a second request.
void section_start(const char *argument) {
  const char *equals = std::strchr(argument, '=');
  // This check has to come first: the next one reads equals[1], which needs a non-null pointer. %F
  // makes sure control does not get past a failure.
  if (!equals) report_error(vek_text("%P%F: invalid argument to option \"--section-start\"\n"));
  if (equals == argument || equals[1] == '\0')
    report_error(vek_text("%P%F: missing argument(s) to option \"--section-start\"\n"));
  uint32_t value = parse_hex_address(equals + 1);
  size_t length = static_cast<size_t>(equals - argument);
  // The name is copied out because the argument runs on past it with "=ADDRESS", and argv is left
  // unmodified.
  char *name = static_cast<char *>(malloc_or_die(length + 1));
  std::memcpy(name, argument, length);
  name[length] = '\0';
  queue_request(REQ_SECTION_START, name, value);
}

// Shared by -r and -i (false) and by -Ur and --task-link (true). The flag is assigned and not
// merged, so a -r after -Ur turns the constructor tables off again.
void set_relocatable(bool build_ctor_tables) {
  link_info.emit_relocatable = 1;
  config.build_ctor_tables = build_ctor_tables;
  config.demand_paged_output = 0;
  config.text_readonly = 0;
  // A positional switch: libraries queued from here on record it as off, while requests already in
  // the queue keep their own snapshot.
  config.search_shared_libs = 0;
}

// A path already in the list is dropped, so the first occurrence decides its position in the
// search order.
void add_rpath(const char *path) {
  if (config.run_path && list_holds(config.run_path, config.rpath_separator, path)) return;
  config.run_path = append_to_list(config.run_path, config.rpath_separator, path);
}

// Marks the output as shared and relaxes unresolved-symbol handling to "ignore", but only where
// nothing has been chosen yet. With "--no-undefined -shared" the earlier choice for object files
// stands; in the reverse order --no-undefined overwrites the value set here.
void set_shared() {
  if (!config.shared_libs_supported) report_error(vek_text("%P%F: -shared not supported\n"));
  link_info.build_shared = 1;
  if (link_info.undefined_in_objects == REPORT_UNSET)
    link_info.undefined_in_objects = REPORT_IGNORE;
  if (link_info.undefined_in_shared_libs == REPORT_UNSET)
    link_info.undefined_in_shared_libs = REPORT_IGNORE;
}

// A position independent executable sets build_shared as well, so build_pie is what tells it from
// a shared library. The unresolved-symbol policies stay unset here and are settled by
// finish_parsing, which makes them stricter than those -shared picks.
void set_pie() {
  if (!config.shared_libs_supported) report_error(vek_text("%P%F: -pie not supported\n"));
  link_info.build_shared = 1;
  link_info.build_pie = 1;
}

// Used by the options that supply a dynamic list. The data mode is not downgraded to the explicit
// one, and a -Bsymbolic seen earlier is withdrawn; -Bsymbolic-functions is left in force.
void set_explicit_dynamic_list() {
  if (config.dynamic_list_mode != DYNAMIC_LIST_DATA)
    config.dynamic_list_mode = DYNAMIC_LIST_EXPLICIT;
  if (config.symbolic_mode == SYMBOLIC_ALL) config.symbolic_mode = SYMBOLIC_UNSET;
}

// Switches between warning and error for unresolved symbols, including policies that earlier
// options have already fixed. After "--no-undefined --warn-unresolved-symbols" the object policy
// goes from REPORT_ERROR to REPORT_WARN. Policies that are ignored or still unset are not touched,
// so an explicit "ignore" survives.
void set_report_method(int method) {
  int from = method == REPORT_WARN ? REPORT_ERROR : REPORT_WARN;
  state.report_method = method;
  if (link_info.undefined_in_objects == from) link_info.undefined_in_objects = method;
  if (link_info.undefined_in_shared_libs == from) link_info.undefined_in_shared_libs = method;
}

// Each keyword sets both policies, so the last --unresolved-symbols overrides the earlier ones
// completely. The reporting cases take the method in force now; set_report_method converts them if
// the method changes later.
void unresolved_symbols(const char *method) {
  if (std::strcmp(method, "ignore-all") == 0) {
    link_info.undefined_in_objects = REPORT_IGNORE;
    link_info.undefined_in_shared_libs = REPORT_IGNORE;
  } else if (std::strcmp(method, "report-all") == 0) {
    link_info.undefined_in_objects = state.report_method;
    link_info.undefined_in_shared_libs = state.report_method;
  } else if (std::strcmp(method, "ignore-in-object-files") == 0) {
    link_info.undefined_in_objects = REPORT_IGNORE;
    link_info.undefined_in_shared_libs = state.report_method;
  } else if (std::strcmp(method, "ignore-in-shared-libs") == 0) {
    link_info.undefined_in_objects = state.report_method;
    link_info.undefined_in_shared_libs = REPORT_IGNORE;
  } else {
    report_error(vek_text("%P%F: bad --unresolved-symbols option: %s\n"), method);
  }
}

// The argument is optional, and plain --sort-common arrives here as null and means descending.
void sort_common(const char *argument) {
  if (!argument || std::strcmp(argument, "descending") == 0)
    config.common_sort_order = SORT_COMMON_DESCENDING;
  else if (std::strcmp(argument, "ascending") == 0)
    config.common_sort_order = SORT_COMMON_ASCENDING;
  else
    report_error(vek_text("%P%F: invalid common section sorting option: %s\n"), argument);
}

// -R: a file that exists and is not a directory is read for its symbols
// only; anything else is a run-path entry.
void just_symbols(const char *argument) {
  // A path that does not exist makes stat fail and is therefore treated as a run-path entry,
  // without a message.
  struct stat st;
  if (stat(argument, &st) == 0 && !S_ISDIR(st.st_mode))
    queue_request(REQ_SYMBOLS_ONLY, argument);
  else
    add_rpath(argument);
}

// Checks the name against the accepted styles and returns. The style itself is not stored;
// demangling is switched on by the caller.
void demangle_style(const char *style) {
  static const char *const styles[] = {"auto", "gnu-v3", "java"};
  for (const char *known : styles)
    if (std::strcmp(style, known) == 0) return;
  report_error(vek_text("%F%P: unknown demangling style `%s'"), style);
}

// Appends to a null-terminated array. No count is kept anywhere, so the entries are counted again
// for each addition.
void add_aux_filter(const char *name) {
  size_t count = 0;
  if (config.aux_filter_libs)
    while (config.aux_filter_libs[count])
      ++count;
  // Two slots beyond the count: one for the new name and one for the terminating null. With two
  // names present, room for four pointers is requested. A null array on the first call makes
  // realloc allocate afresh.
  config.aux_filter_libs = static_cast<const char **>(
      realloc_or_die(config.aux_filter_libs, (count + 2) * sizeof(const char *)));
  config.aux_filter_libs[count] = name;
  config.aux_filter_libs[count + 1] = nullptr;
}

// The generic effect of option `code`; `from_long` tells a long form from
// the short letter where the two differ (-v / --version).
void handle_option(int code, const char *arg, bool from_long, bool advanced) {
  switch (code) {
  case 'a':
    if (std::strcmp(arg, "archive") == 0)
      config.search_shared_libs = 0;
    else if (std::strcmp(arg, "shared") == 0 || std::strcmp(arg, "default") == 0)
      config.search_shared_libs = 1;
    else
      report_error(vek_text("%P%F: unrecognized -a option `%s'\n"), arg);
    break;
  case 'A':
    queue_request(REQ_ARCHITECTURE, arg);
    break;
  case 'b':
    state.input_target = arg;
    queue_request(REQ_FORMAT, arg);
    break;
  case 'c':
    queue_request(REQ_MRI_SCRIPT, arg);
    break;
  case 'd':
    config.define_commons = 1;
    break;
  case 'e':
    queue_request(REQ_ENTRY, arg);
    break;
  case 'E':
    link_info.export_all_dynamic = 1;
    break;
  case OPT_NO_EXPORT_DYNAMIC:
    link_info.export_all_dynamic = 0;
    break;
  case OPT_EB:
    config.input_endian = ENDIAN_BIG;
    break;
  case OPT_EL:
    config.input_endian = ENDIAN_LITTLE;
    break;
  case 'f':
    add_aux_filter(arg);
    break;
  case 'F':
    config.filter_lib = arg;
    break;
  case 'g':
    break;
  case 'G':
    if (!parse_number(arg, &config.small_data_size))
      report_error(vek_text("%P%F: invalid number `%s'\n"), arg);
    break;
  case 'h':
    config.shared_name = arg;
    break;
  case 'I':
    config.interp_path = arg;
    break;
  case 'l':
    queue_request(REQ_LIBRARY, arg);
    break;
  case 'L':
    queue_request(REQ_SEARCH_DIR, arg);
    break;
  case OPT_SYSROOT:
    break; // handled at start-up
  case 'm':
    break; // handled at start-up
  case 'M':
    config.map_file_name = "-";
    break;
  case 'n':
    config.demand_paged_output = 0;
    config.search_shared_libs = 0;
    break;
  case 'N':
    config.text_readonly = 0;
    config.demand_paged_output = 0;
    config.search_shared_libs = 0;
    break;
  case OPT_NO_OMAGIC:
    config.text_readonly = 1;
    config.demand_paged_output = 1;
    break;
  case 'o':
    config.output_file_name = arg;
    queue_request(REQ_OUTPUT, arg);
    break;
  case 'O':
    link_info.optimize_output = std::strtoul(arg, nullptr, 0) != 0;
    break;
  case OPT_PLUGIN:
    plugin_requests.push_back(plugin_request{arg, {}});
    break;
  case OPT_PLUGIN_OPT:
    if (plugin_requests.empty()) report_error(vek_text("%P%F: bad -plugin-opt option\n"));
    plugin_requests.back().options.push_back(arg);
    break;
  case OPT_QY:
    break;
  case 'q':
    link_info.keep_relocs_in_output = 1;
    break;
  case 'r':
  case 'i':
    // "-rpth" and the like: 'r' taken from the middle of a word.
    if (!advanced) report_error(vek_text("%P%F: bad -rpath option\n"));
    set_relocatable(false);
    break;
  case 'R':
    just_symbols(arg);
    break;
  case 's':
    link_info.strip_mode = STRIP_ALL;
    break;
  case 'S':
    link_info.strip_mode = STRIP_DEBUGGER;
    break;
  case OPT_STRIP_DISCARDED:
    link_info.strip_discarded_syms = 1;
    break;
  case OPT_NO_STRIP_DISCARDED:
    link_info.strip_discarded_syms = 0;
    break;
  case 't':
    config.trace_inputs = 1;
    break;
  case 'T':
    queue_request(REQ_LINKER_SCRIPT, arg);
    break;
  case OPT_DEFAULT_SCRIPT:
    config.default_script_file = arg;
    break;
  case 'u':
    queue_request(REQ_UNDEFINED, arg);
    break;
  case OPT_UNIQUE:
    if (arg)
      queue_request(REQ_UNIQUE_SECTION, arg);
    else
      config.keep_orphans_unique = 1;
    break;
  case OPT_UR:
    set_relocatable(true);
    break;
  case 'v':
    if (from_long) {
      print_version(2);
      finish_standard_output();
      exit_with_hooks(0);
    }
    print_version(0);
    config.version_was_printed = 1;
    break;
  case 'V':
    print_version(1);
    config.version_was_printed = 1;
    break;
  case 'x':
    link_info.discard_mode = DISCARD_ALL;
    break;
  case 'X':
    link_info.discard_mode = DISCARD_TEMPORARY;
    break;
  case OPT_DISCARD_NONE:
    link_info.discard_mode = DISCARD_NONE;
    break;
  case 'y':
    add_traced_symbol(arg);
    break;
  case 'Y':
    state.default_search_path = std::strncmp(arg, "P,", 2) == 0 ? arg + 2 : arg;
    break;
  case '(':
    ++state.open_groups;
    queue_request(REQ_START_GROUP, nullptr);
    break;
  case ')':
    if (state.open_groups == 0)
      report_error(vek_text("%P%F: group ended before it began (--help for usage)\n"));
    --state.open_groups;
    queue_request(REQ_END_GROUP, nullptr);
    break;
  case OPT_ACCEPT_UNKNOWN_INPUT_ARCH:
    config.accept_unknown_arch = 1;
    break;
  case OPT_NO_ACCEPT_UNKNOWN_INPUT_ARCH:
    config.accept_unknown_arch = 0;
    break;
  case OPT_AS_NEEDED:
    config.needed_only_if_used = 1;
    break;
  case OPT_NO_AS_NEEDED:
    config.needed_only_if_used = 0;
    break;
  case OPT_ASSERT:
    if (std::strcmp(arg, "definitions") != 0 && std::strcmp(arg, "nodefinitions") != 0 &&
        std::strcmp(arg, "nosymbolic") != 0 && std::strcmp(arg, "pure-text") != 0)
      report_error(vek_text("%P%F: unrecognized -assert option `%s'\n"), arg);
    break;
  case OPT_BDYNAMIC:
    config.search_shared_libs = 1;
    break;
  case OPT_BSTATIC:
    config.search_shared_libs = 0;
    break;
  case OPT_BSYMBOLIC:
    config.symbolic_mode = SYMBOLIC_ALL;
    break;
  case OPT_BSYMBOLIC_FUNCTIONS:
    config.symbolic_mode = SYMBOLIC_FUNCTIONS;
    break;
  case OPT_CHECK_SECTIONS:
    config.check_overlaps = 1;
    break;
  case OPT_NO_CHECK_SECTIONS:
    config.check_overlaps = 0;
    break;
  case OPT_COPY_DT_NEEDED_ENTRIES:
    config.copy_needed_entries = 1;
    break;
  case OPT_NO_COPY_DT_NEEDED_ENTRIES:
    config.copy_needed_entries = 0;
    break;
  case OPT_CREF:
    config.want_cref = 1;
    link_info.report_all_notices = 1;
    break;
  case OPT_DEFSYM:
    queue_request(REQ_DEFSYM, arg);
    break;
  case OPT_DEMANGLE:
    config.demangle_names = 1;
    if (arg) demangle_style(arg);
    break;
  case OPT_EMBEDDED_RELOCS:
    config.embed_relocs = 1;
    break;
  case OPT_FATAL_WARNINGS:
    config.warnings_are_errors = 1;
    break;
  case OPT_NO_FATAL_WARNINGS:
    config.warnings_are_errors = 0;
    break;
  case OPT_FINI:
    link_info.fini_symbol_name = arg;
    break;
  case OPT_FORCE_EXE_SUFFIX:
    config.add_exe_suffix = 1;
    break;
  case OPT_GC_SECTIONS:
    link_info.remove_unused_sections = 1;
    break;
  case OPT_NO_GC_SECTIONS:
    link_info.remove_unused_sections = 0;
    break;
  case OPT_PRINT_GC_SECTIONS:
    link_info.list_removed_sections = 1;
    break;
  case OPT_NO_PRINT_GC_SECTIONS:
    link_info.list_removed_sections = 0;
    break;
  case OPT_HASH_SIZE: {
    uint32_t size;
    if (!parse_number(arg, &size) || size == 0)
      report_error(vek_text("%P%X: --hash-size needs a numeric argument\n"));
    else
      config.hash_size_hint = size;
    break;
  }
  case OPT_HELP:
    print_help(stdout);
    finish_standard_output();
    exit_with_hooks(0);
  case OPT_INIT:
    link_info.init_symbol_name = arg;
    break;
  case OPT_MAP:
    config.map_file_name = arg;
    break;
  case OPT_NO_DEFINE_COMMON:
    config.no_define_commons = 1;
    break;
  case OPT_NO_DEMANGLE:
    config.demangle_names = 0;
    break;
  case OPT_NO_KEEP_MEMORY:
    link_info.keep_memory_cache = 0;
    break;
  case OPT_NO_UNDEFINED:
    link_info.undefined_in_objects = state.report_method;
    break;
  case OPT_ALLOW_SHLIB_UNDEFINED:
    link_info.undefined_in_shared_libs = REPORT_IGNORE;
    break;
  case OPT_NO_ALLOW_SHLIB_UNDEFINED:
    link_info.undefined_in_shared_libs = state.report_method;
    break;
  case OPT_ALLOW_MULTIPLE_DEFINITION:
    link_info.permit_multiple_defs = 1;
    break;
  case OPT_NO_UNDEFINED_VERSION:
    link_info.permit_undefined_version = 0;
    break;
  case OPT_DEFAULT_SYMVER:
    link_info.make_default_symver = 1;
    break;
  case OPT_DEFAULT_IMPORTED_SYMVER:
    link_info.make_default_imported_symver = 1;
    break;
  case OPT_NO_WARN_MISMATCH:
    config.warn_arch_mismatch = 0;
    break;
  case OPT_NO_WARN_SEARCH_MISMATCH:
    config.warn_incompatible_lib = 0;
    break;
  case OPT_NO_WHOLE_ARCHIVE:
    config.include_whole_archives = 0;
    break;
  case OPT_NOINHIBIT_EXEC:
    config.produce_output_despite_errors = 1;
    break;
  case OPT_NOSTDLIB:
    config.only_command_line_dirs = 1;
    break;
  case OPT_OFORMAT:
    queue_request(REQ_OUTPUT_FORMAT, arg);
    break;
  case OPT_QMAGIC:
    break;
  case OPT_REDUCE_MEMORY_OVERHEADS:
    link_info.low_memory_mode = 1;
    if (config.hash_size_hint == 0) config.hash_size_hint = 1021;
    break;
  case OPT_RELAX:
    config.relax_state = 0;
    break;
  case OPT_NO_RELAX:
    config.relax_state = 1;
    break;
  case OPT_RETAIN_SYMBOLS_FILE:
    read_keep_file(arg);
    break;
  case OPT_RPATH:
    add_rpath(arg);
    break;
  case OPT_RPATH_LINK:
    config.link_path = append_to_list(config.link_path, config.rpath_separator, arg);
    break;
  case OPT_SHARED:
    set_shared();
    break;
  case OPT_PIE:
    set_pie();
    break;
  case OPT_SORT_COMMON:
    sort_common(arg);
    break;
  case OPT_SORT_SECTION:
    if (std::strcmp(arg, "name") == 0)
      config.section_sort_order = SORT_SECTION_NAME;
    else if (std::strcmp(arg, "alignment") == 0)
      config.section_sort_order = SORT_SECTION_ALIGNMENT;
    else
      report_error(vek_text("%P%F: invalid section sorting option: %s\n"), arg);
    break;
  case OPT_SPARE_DYNAMIC_TAGS:
    link_info.reserved_dynamic_tags = static_cast<uint32_t>(std::strtoul(arg, nullptr, 0));
    break;
  case OPT_SPLIT_BY_FILE:
    config.split_size_limit = arg ? static_cast<uint32_t>(std::strtoul(arg, nullptr, 0)) : 1;
    break;
  case OPT_SPLIT_BY_RELOC:
    config.split_reloc_limit = arg ? static_cast<uint32_t>(std::strtoul(arg, nullptr, 0)) : 32768;
    break;
  case OPT_STATS:
    config.print_stats = 1;
    break;
  case OPT_TARGET_HELP:
    print_emulation_options(stdout);
    finish_standard_output();
    exit_with_hooks(0);
  case OPT_TASK_LINK:
    link_info.task_level_link = 1;
    set_relocatable(true);
    break;
  case OPT_TRADITIONAL_FORMAT:
    link_info.native_format_compat = 1;
    break;
  case OPT_SECTION_START:
    section_start(arg);
    break;
  case OPT_TBSS:
    queue_segment_start(".bss", arg);
    break;
  case OPT_TDATA:
    queue_segment_start(".data", arg);
    break;
  case OPT_TTEXT:
    queue_segment_start(".text", arg);
    break;
  case OPT_TTEXT_SEGMENT:
    queue_segment_start(".text-segment", arg);
    break;
  case OPT_UNRESOLVED_SYMBOLS:
    unresolved_symbols(arg);
    break;
  case OPT_VERBOSE:
    print_version(1);
    config.version_was_printed = 1;
    config.trace_search = 1;
    config.overflow_report_limit = -2;
    break;
  case OPT_VERSION_SCRIPT:
    queue_request(REQ_VERSION_SCRIPT, arg);
    break;
  case OPT_VERSION_EXPORTS_SECTION:
    config.exports_version = arg;
    break;
  case OPT_DYNAMIC_LIST_DATA:
    config.dynamic_list_mode = DYNAMIC_LIST_DATA;
    if (config.symbolic_mode == SYMBOLIC_ALL) config.symbolic_mode = SYMBOLIC_UNSET;
    break;
  case OPT_DYNAMIC_LIST_CPP_NEW:
    queue_request(REQ_DYNAMIC_LIST_CPP_NEW, nullptr);
    set_explicit_dynamic_list();
    break;
  case OPT_DYNAMIC_LIST_CPP_TYPEINFO:
    queue_request(REQ_DYNAMIC_LIST_CPP_TYPEINFO, nullptr);
    set_explicit_dynamic_list();
    break;
  case OPT_DYNAMIC_LIST:
    queue_request(REQ_DYNAMIC_LIST, arg);
    set_explicit_dynamic_list();
    break;
  case OPT_WARN_COMMON:
    config.warn_on_common = 1;
    break;
  case OPT_WARN_CONSTRUCTORS:
    config.warn_on_constructors = 1;
    break;
  case OPT_WARN_MULTIPLE_GP:
    config.warn_on_multiple_gp = 1;
    break;
  case OPT_WARN_ONCE:
    config.warn_undefined_once = 1;
    break;
  case OPT_WARN_SECTION_ALIGN:
    config.warn_on_section_align = 1;
    break;
  case OPT_WARN_SHARED_TEXTREL:
    link_info.warn_textrel = 1;
    break;
  case OPT_WARN_ALTERNATE_EM:
    link_info.warn_alt_machine = 1;
    break;
  case OPT_WARN_UNRESOLVED_SYMBOLS:
    set_report_method(REPORT_WARN);
    break;
  case OPT_ERROR_UNRESOLVED_SYMBOLS:
    set_report_method(REPORT_ERROR);
    break;
  case OPT_WHOLE_ARCHIVE:
    config.include_whole_archives = 1;
    break;
  case OPT_WRAP:
    add_wrap_symbol(arg);
    break;
  default:
    if (!handle_extra_option(code, arg) && !handle_elf_option(code, arg)) fatal_usage();
    break;
  }
}

// --- the two option tables --------------------------------------------------

struct option_tables {
  // In getopt's notation: a letter alone takes no argument, "x:" requires one and "x::" makes it
  // optional.
  std::string short_options;
  std::vector<struct option> main_options;     // one or two dashes
  std::vector<struct option> two_dash_options; // two dashes only
};

void add_to_option_tables(option_tables &tables, const option_descriptor &row) {
  if (row.short_letter) {
    tables.short_options += row.short_letter;
    if (row.argument_kind == ARG_REQUIRED) tables.short_options += ':';
    if (row.argument_kind == ARG_OPTIONAL) tables.short_options += "::";
  }
  if (!row.long_name) return;
  struct option entry = {row.long_name, row.argument_kind, nullptr, row.value_code};
  if (row.dash_style == DASH_EXACTLY_TWO)
    tables.two_dash_options.push_back(entry);
  else
    tables.main_options.push_back(entry);
}

void build_option_tables(option_tables &tables) {
  tables.short_options = "-";
  for (const option_descriptor &row : option_table)
    add_to_option_tables(tables, row);
  for (const option_descriptor &row : extra_option_table)
    add_to_option_tables(tables, row);
  add_elf_options(tables.short_options, tables.main_options);
  tables.main_options.push_back(option{nullptr, 0, nullptr, 0});
  tables.two_dash_options.push_back(option{nullptr, 0, nullptr, 0});
}

// "-G" that is last or not followed by a number means --shared; "-lNAME"
// becomes "--library=NAME" so that a name like "-lpthread" is never taken
// for an abbreviated long option.
void rewrite_arguments(int argc, char **argv) {
  // argv holds pointers to writable characters, so the replacement is a static array that outlives
  // the call and not a string literal.
  static char shared_word[] = "--shared";
  // For "-G 8" the next word starts with a digit and both words stay. For "-G a.o", or -G at the
  // end, the word becomes --shared. The i + 1 == argc test comes first so that the word after the
  // last one is not examined.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-G") == 0 &&
        (i + 1 == argc || !std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))))
      argv[i] = shared_word;
  // A bare "-l" with its name in the next word is left for getopt to join.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] == 'l' && argv[i][2] != '\0') {
      std::string word = std::string("--library=") + (argv[i] + 2);
      // The copy is not freed, because optarg points into it when the option is read and the
      // queued request receives that pointer.
      argv[i] = strdup_or_die(word.c_str());
    }
}

void finish_parsing() {
  finish_extra_options();
  // Groups left open are closed silently.
  for (; state.open_groups > 0; --state.open_groups)
    queue_request(REQ_END_GROUP, nullptr);
  if (state.default_search_path) {
    std::string path = state.default_search_path;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      if (end > start)
        queue_request(REQ_SEARCH_DIR, strdup_or_die(path.substr(start, end - start).c_str()));
      start = end + 1;
    }
  }
  if (link_info.undefined_in_objects == REPORT_UNSET)
    link_info.undefined_in_objects = state.report_method;
  if (link_info.undefined_in_shared_libs == REPORT_UNSET)
    link_info.undefined_in_shared_libs = state.report_method;
  statement_requests.final_state = current_request_state();
}

} // namespace

void queue_statement_request(statement_request_kind kind, const char *name) {
  queue_request(kind, name);
}

void queue_segment_start_request(const char *section_name, const char *argument) {
  queue_segment_start(section_name, argument);
}

void restore_request_state(const statement_request_state &request_state) {
  config.lazy_objects = request_state.lazy_objects;
  config.include_whole_archives = request_state.include_whole_archives;
  config.needed_only_if_used = request_state.needed_only_if_used;
  config.copy_needed_entries = request_state.copy_needed_entries;
  config.search_shared_libs = request_state.search_shared_libs;
}

void parse_command_line(int argc, char **argv) {
  state = parse_state{};
  reset_extra_options();
  statement_requests.requests.clear();
  plugin_requests.clear();

  option_tables tables;
  build_option_tables(tables);
  rewrite_arguments(argc, argv);

  opterr = 0;
  optind = 0; // full re-initialisation of the host's parser
  for (;;) {
    int before = optind == 0 ? 1 : optind;
    if (current_emulation && current_emulation->own_arguments &&
        current_emulation->own_arguments(argc, argv))
      continue;
    int long_index = -1;
    int code = getopt_long_only(argc, argv, tables.short_options.c_str(),
                                tables.main_options.data(), &long_index);
    if (code == '?') {
      // Try the two-dash-only table from the same position.
      optind = before;
      long_index = -1;
      code = getopt_long(argc, argv, "-", tables.two_dash_options.data(), &long_index);
    }
    if (code == -1) break;
    if (code == '?') {
      report_error(vek_text("%P: unrecognized option '%s'\n"), argv[before]);
      fatal_usage();
    }
    if (code == 1) {
      queue_request(REQ_INPUT_FILE, optarg);
      continue;
    }
    if (handle_emulation_option_hook(code, optarg)) continue;
    handle_option(code, optarg, long_index >= 0, optind != before);
  }
  finish_parsing();
}

// --- the emulation's options -------------------------------------------------
// The emulation adds its options to the tables and handles them first.

namespace {

// The hook appends to both containers in place. Without an emulation, or without the hook, the
// tables stay generic.
void add_elf_options(std::string &short_options, std::vector<struct option> &long_options) {
  if (current_emulation && current_emulation->extend_options)
    current_emulation->extend_options(short_options, long_options);
}

// False means "not mine": no emulation, no hook, or a hook that declined the code.
bool handle_emulation_option_hook(int code, const char *arg) {
  return current_emulation && current_emulation->handle_emulation_option &&
         current_emulation->handle_emulation_option(code, arg);
}

// What the emulation leaves to the generic handling: --exclude-libs names
// libraries for the statement tree, in command-line order.
bool handle_elf_option(int code, const char *arg) {
  // For other codes false sends handle_option on to the usage error.
  if (code != EMUL_OPTION_EXCLUDE_LIBS) return false;
  queue_request(REQ_EXCLUDE_LIBS, arg);
  return true;
}

} // namespace

// --- help ------------------------------------------------------------------------

void print_emulation_options(FILE *out) {
  // Covers the current emulation alone, for --target-help; print_help goes through the whole
  // emulation table.
  if (current_emulation && current_emulation->option_help) current_emulation->option_help(out);
}

namespace {

// The help lines of one descriptor table: each documented row with the
// undocumented aliases after it.
void print_option_rows(FILE *out, const option_descriptor *table, int count) {
  for (int i = 0; i < count; ++i) {
    if (!table[i].help_text) continue;
    int end = i + 1;
    while (end < count && !table[end].help_text)
      ++end;
    std::string forms = "  ";
    bool any = false;
    for (int j = i; j < end; ++j) {
      const option_descriptor &row = table[j];
      if (!row.short_letter || row.dash_style == DASH_HIDDEN) continue;
      if (any) forms += ", ";
      forms += '-';
      forms += row.short_letter;
      if (row.argument_name) {
        if (row.argument_kind != ARG_OPTIONAL) forms += ' ';
        forms += row.argument_name;
      }
      any = true;
    }
    for (int j = i; j < end; ++j) {
      const option_descriptor &row = table[j];
      if (!row.long_name || row.dash_style == DASH_HIDDEN) continue;
      if (any) forms += ", ";
      forms += row.dash_style == DASH_ONE ? "-" : "--";
      forms += row.long_name;
      if (row.argument_name) {
        forms += ' ';
        forms += row.argument_name;
      }
      any = true;
    }
    if (forms.size() > 29) {
      forms += '\n';
      std::fputs(forms.c_str(), out);
      forms.clear();
    }
    forms.resize(30, ' ');
    std::fputs(forms.c_str(), out);
    std::fputs(vek_text(table[i].help_text), out);
    std::fputc('\n', out);
  }
}

} // namespace

void print_help(FILE *out) {
  std::fprintf(out, vek_text("Usage: %s [options] file...\n"), config.program_name);
  std::fputs(vek_text("Options:\n"), out);
  print_option_rows(out, option_table, option_table_size);
  print_option_rows(out, extra_option_table, extra_option_table_size);
  std::fprintf(out, "  @FILE%*s%s", 30 - 7, "", vek_text("Read options from FILE\n"));

  std::fprintf(out, vek_text("%s: supported targets:"), config.program_name);
  if (const char **targets = kest_target_list()) {
    for (const char **t = targets; *t; ++t)
      std::fprintf(out, " %s", *t);
    std::free(targets);
  }
  std::fputc('\n', out);

  std::fprintf(out, vek_text("%s: supported emulations: "), config.program_name);
  for (int i = 0; i < emulation_count; ++i)
    std::fprintf(out, i ? " %s" : "%s", emulation_table[i]->name);
  std::fputc('\n', out);

  std::fprintf(out, vek_text("%s: emulation specific options:\n"), config.program_name);
  bool any_options = false;
  for (int i = 0; i < emulation_count; ++i) {
    const emulation_ops *emulation = emulation_table[i];
    if (!emulation->option_help) continue;
    std::fprintf(out, "%s: \n", emulation->name);
    emulation->option_help(out);
    any_options = true;
  }
  if (!any_options) std::fputs(vek_text("  no emulation specific options.\n"), out);
  std::fputc('\n', out);
  std::fprintf(out, vek_text("Report bugs to %s\n"), VEK_BUG_ADDRESS);
}

#pragma once
// Library and script search: the list of search directories, the list of
// architecture suffixes, opening input files and script files, and the
// output architecture.

#include <cstdint>
#include <string>
#include <vector>

struct input_statement;

struct search_dir {
  search_dir *next;
  const char *name;
  bool from_command_line; // -L or -Y, not a script's SEARCH_DIR
  bool under_sysroot;
};

// Library search directories in the order added.
extern search_dir *search_dirs;

struct arch_suffix {
  arch_suffix *next;
  const char *name; // lower case; the first entry is ""
};
extern arch_suffix *arch_suffixes;

// The output architecture chosen by OUTPUT_ARCH, -A or the emulation.
struct output_architecture {
  int arch;                      // the object layer's architecture code
  uint32_t machine;              // machine number
  const char *printable;         // printable machine name
  const char *machine_name_hint; // last -A name until an architecture is set
};
extern output_architecture output_arch;

void add_search_dir(const char *name, bool from_command_line);
// Set while plugins may claim inputs that the object layer does not
// recognise: a search then accepts such a file instead of skipping it.
extern bool accept_unrecognized_inputs;
void add_arch(const char *name);
// `fallback_arch` is an architecture name, or "unknown" for none.
void set_output_arch(const char *name, const char *fallback_arch);

void open_input_file(input_statement *statement);
// Opens and recognises, on the thread pool, the plain object files that the
// ordered walk will open first, so that the walk finds them ready; files
// that are not objects, or whose recognition would report anything, are
// left for the walk.  Changes nothing the link can see.
void preload_input_files();
bool try_open_input(const char *path, input_statement *statement);
bool search_path(const char *arch, input_statement *statement, const char *prefix,
                 const char *suffix);

// Open a script file and push it on the scanner; fatal when not found.
void open_command_file(const char *name);
void open_default_command_file(const char *name);

bool is_under_sysroot(const char *path, bool exact);

// --dependency-file: writes a make rule naming every input file and script
// the link read as prerequisites of `output_name`.
void write_dependency_file(const char *output_name);

// The generic set-output-architecture hook: the output file takes the
// output architecture and the configured page sizes.
void apply_output_arch_to_output();

// The library directories the run-time loader is configured with: the
// directory lines of `file` (the loader's ld.so.conf) and of the files its
// `include` lines name (glob patterns, relative ones taken from the
// including file's directory), in order, each directory once. `root` is put
// in front of every file read and every directory returned. A missing file
// lists nothing; a file met again through an include loop is not reread.
std::vector<std::string> read_loader_config(const char *root, const char *file);

// Set when an input file could not be found; the pipeline stops once every
// input has been tried, so that all missing files are reported together.
extern bool input_file_missing;

// Forget search directories, suffixes and the built-in script directory
// (for tests).
void reset_search_state();

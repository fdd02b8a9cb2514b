// Helpers shared by the unit tests: temporary directories, whole files, an
// in-memory file format and the shell commands that make fixtures (yaml2obj,
// llvm-mc, llvm-ar).
#ifndef VEK_TESTS_UNIT_TEST_SUPPORT_H
#define VEK_TESTS_UNIT_TEST_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/linkinfo.h"

// Everything left to read from `f`.
inline std::string read_rest(FILE *f) {
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  return out;
}

// Runs `command` through the shell and answers what it printed on its
// standard output.
inline std::string shell_output(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return std::string();
  std::string out = read_rest(p);
  pclose(p);
  return out;
}

// Runs `command` through the shell; false when it fails.
inline bool run_command(const std::string &command) {
  return std::system(command.c_str()) == 0;
}

// A new directory "/tmp/<prefix>XXXXXX"; empty when none can be made.
inline std::string make_temp_dir(const std::string &prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  return mkdtemp(path.data()) ? std::string(path.data()) : std::string();
}

// Removes a directory and everything below it; false when that fails.
inline bool remove_tree(const std::string &dir) {
  return run_command("rm -rf '" + dir + "'");
}

// The whole contents of a file; empty when it cannot be read.
inline std::string file_bytes(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string out = read_rest(f);
  fclose(f);
  return out;
}

// Writes `bytes` as the whole contents of `path`; false when the file cannot
// be made.
inline bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && written;
}

// Makes the object `path` from a yaml2obj description, which is kept
// beside it as `path`.yaml; false when yaml2obj fails.
inline bool yaml_to_object(const std::string &path, const std::string &yaml) {
  return write_file(path + ".yaml", yaml) &&
         run_command("yaml2obj '" + path + ".yaml' -o '" + path + "'");
}

// Assembles the i386 assembler text `source` into the object `path`, which is
// kept beside it as `path`.s; false when llvm-mc fails.
inline bool assemble_object(const std::string &path, const std::string &source) {
  return write_file(path + ".s", source) &&
         run_command("llvm-mc -triple=i386 -filetype=obj '" + path + ".s' -o '" + path + "'");
}

// The name `file` was opened with, without its directory ("-" for none):
// inputs live in a scratch directory that reports should not show.
inline std::string base_file_name(const kest *file) {
  if (!file) return "-";
  const char *slash = strrchr(file->file_name, '/');
  return slash ? slash + 1 : file->file_name;
}

// Points `context` at the hash table and output of an executable link that
// keeps its inputs' contents in memory and reports through `callbacks`.
inline void start_executable_link(link_context &context, const link_callbacks *callbacks,
                                  link_hash_table *table, kest *output) {
  context.callback_table = callbacks;
  context.symbol_table = table;
  context.output_file = output;
  context.build_executable = 1;
  context.keep_memory_cache = 1;
}

// A private format whose output is the bytes written, for writing an
// in-memory file: make_readable then reads the buffer back as whatever
// format those bytes are.
inline const kest_target &memory_file_target() {
  static const kest_target target = [] {
    kest_target t = kest_filler_target();
    t.name = "memory-file";
    t.set_format[FORMAT_OBJECT] = kest_slot_true;
    t.write_contents[FORMAT_OBJECT] = kest_slot_true;
    return t;
  }();
  return target;
}

// A private format that hands what is written to each section to `write`
// instead of a file, for tests that look at what a unit writes.
using section_write_function = bool (*)(kest *, kest_section *, const void *data, uint64_t offset,
                                        uint64_t count);
inline kest_target section_writing_target(const char *name, section_write_function write) {
  kest_target t = kest_filler_target();
  t.name = name;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  t.write_section_contents = write;
  return t;
}

// A callback table that accepts every report and says nothing; tests copy it
// and replace the slots whose reports they record.
inline void quiet_report(const char *, ...) {}

inline link_callbacks quiet_link_callbacks() {
  link_callbacks table{};
  table.add_archive_element = [](link_context *, kest *, const char *, kest **) { return true; };
  table.multiple_definition = [](link_context *, const char *, kest *, kest_section *, uint32_t,
                                 kest *, kest_section *, uint32_t) { return true; };
  table.multiple_common = [](link_context *, const char *, kest *, int, uint32_t, kest *, int,
                             uint32_t) { return true; };
  table.add_to_set = [](link_context *, link_hash_entry *, int, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.constructor = [](link_context *, bool, const char *, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.warning = [](link_context *, const char *, const char *, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.undefined_symbol = [](link_context *, const char *, kest *, kest_section *, uint32_t,
                              bool) { return true; };
  table.reloc_overflow = [](link_context *, link_hash_entry *, const char *, const char *, uint32_t,
                            kest *, kest_section *, uint32_t) { return true; };
  table.reloc_dangerous = [](link_context *, const char *, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.unattached_reloc = [](link_context *, const char *, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.notice = [](link_context *, const char *, kest *, kest_section *, uint32_t) {
    return true;
  };
  table.report_error = quiet_report;
  table.report_info = quiet_report;
  table.report_map = quiet_report;
  table.segment_break_hook = [](kest *, kest_section *, kest_section *, bool new_segment) {
    return new_segment;
  };
  return table;
}

// The name of a parameterised case, for test lists and failure reports
// (instead of a dump of the parameter's bytes): its index, which keeps the
// names unique, then the words that describe it, with operator characters
// spelt out and every other run of characters that a test name cannot hold
// made one underscore; at most about 48 characters.
inline std::string case_name(size_t index, std::initializer_list<std::string> words) {
  static const struct {
    char c;
    const char *word;
  } spelt[] = {{'*', "star"}, {'+', "plus"}, {'-', "minus"}, {'/', "slash"}, {'%', "mod"},
               {'^', "xor"},  {'|', "or"},   {'&', "and"},   {'!', "not"},   {'~', "tilde"},
               {'<', "lt"},   {'>', "gt"},   {'=', "eq"},    {'?', "q"}};
  std::string name = std::to_string(index);
  auto separate = [&name] {
    if (name.back() != '_') name += '_';
  };
  for (const std::string &word : words) {
    separate();
    for (char c : word) {
      if (name.size() >= 48) break;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        name += c;
        continue;
      }
      separate();
      for (const auto &s : spelt)
        if (s.c == c) {
          name += s.word;
          separate();
        }
    }
  }
  while (name.back() == '_')
    name.pop_back();
  return name;
}

#endif

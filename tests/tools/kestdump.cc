// kestdump: opens files through the object layer and prints what it read,
// one fact per line, so that tests can compare it with llvm-readelf and
// llvm-nm.
//
//   kestdump [--no-relocs] [--no-symbols] FILE...
//
// Lines (names come last, so they may hold any character but a newline):
//   file PATH
//   format TARGET object|archive
//   archive members N index N thin 0|1
//   index MEMBER-POSITION NAME
//   member NAME                        (then the member's own lines)
//   section INDEX SIZE FLAGS NAME
//   symbol VALUE CLASS SECTION FLAGS NAME[@VERSION|@@VERSION]
//   dynsym VALUE CLASS SECTION FLAGS NAME[@VERSION|@@VERSION]
//   reloc SECTION OFFSET HOWTO ADDEND SYMBOL
//   verdef INDEX FLAGS NAME
//   verneed FILE OTHER NAME
//   error MESSAGE
// Values are hexadecimal; FLAGS are names joined by ',' ("-" for none).
// The exit status is 1 when anything could not be read.

#include "kest/archive.h"
#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/reloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the facts the object layer reports about files. dump_file tries a path as an object and
// then as an archive, and dump_archive sends its members through the same dump_object that serves
// plain files. Within an object, versions are loaded before symbols, because version suffixes are
// looked up in those tables, and symbols before relocations, which are read against them. Errors
// are printed and remembered in one flag that sets the exit status, so a bad member or file
// doesn't stop the rest.
struct flag_name {
  uint32_t bit;
  const char *name;
};

// Row order is the order of the names in the output, so moving a row changes the text that tests
// compare.
const flag_name section_flags[] = {
    {SF_ALLOC, "ALLOC"},
    {SF_LOAD, "LOAD"},
    {SF_RELOC, "RELOC"},
    {SF_READONLY, "READONLY"},
    {SF_CODE, "CODE"},
    {SF_DATA, "DATA"},
    {SF_ROM, "ROM"},
    {SF_CONSTRUCTOR, "CONSTRUCTOR"},
    {SF_CONTENTS, "CONTENTS"},
    {SF_NEVER_LOAD, "NEVER_LOAD"},
    {SF_TLS, "TLS"},
    {SF_GOT_REF, "GOT_REF"},
    {SF_COMMON, "COMMON"},
    {SF_DEBUG, "DEBUG"},
    {SF_IN_MEMORY, "IN_MEMORY"},
    {SF_EXCLUDE, "EXCLUDE"},
    {SF_SORT_ENTRIES, "SORT_ENTRIES"},
    {SF_LINK_ONCE, "LINK_ONCE"},
    {SF_LINKER_CREATED, "LINKER_CREATED"},
    {SF_KEEP, "KEEP"},
    {SF_SMALL_DATA, "SMALL_DATA"},
    {SF_MERGE, "MERGE"},
    {SF_STRINGS, "STRINGS"},
    {SF_GROUP, "GROUP"},
};

// A symbol bit without a row here is silently left out of the output.
const flag_name symbol_flags[] = {
    {SYM_LOCAL, "LOCAL"},
    {SYM_GLOBAL, "GLOBAL"},
    {SYM_DEBUGGING, "DEBUGGING"},
    {SYM_FUNCTION, "FUNCTION"},
    {SYM_KEEP, "KEEP"},
    {SYM_KEEP_GLOBAL, "KEEP_GLOBAL"},
    {SYM_WEAK, "WEAK"},
    {SYM_SECTION, "SECTION"},
    {SYM_OLD_COMMON, "OLD_COMMON"},
    {SYM_NOT_AT_END, "NOT_AT_END"},
    {SYM_CONSTRUCTOR, "CONSTRUCTOR"},
    {SYM_WARNING, "WARNING"},
    {SYM_INDIRECT, "INDIRECT"},
    {SYM_FILE, "FILE"},
    {SYM_DYNAMIC, "DYNAMIC"},
    {SYM_OBJECT, "OBJECT"},
    {SYM_DEBUGGING_RELOC, "DEBUGGING_RELOC"},
    {SYM_THREAD_LOCAL, "THREAD_LOCAL"},
    {SYM_RELC, "RELC"},
    {SYM_SRELC, "SRELC"},
    {SYM_SYNTHETIC, "SYNTHETIC"},
    {SYM_INDIRECT_FUNCTION, "INDIRECT_FUNCTION"},
    {SYM_UNIQUE, "UNIQUE"},
};

// Takes the table by reference so that its length N is deduced. SF_ALLOC | SF_LOAD becomes
// "ALLOC,LOAD". No match gives "-", which keeps the column filled, so a line can still be split at
// spaces.
template <size_t N> std::string flag_list(uint32_t flags, const flag_name (&names)[N]) {
  std::string out;
  for (const flag_name &f : names)
    if (flags & f.bit) {
      if (!out.empty()) out += ',';
      out += f.name;
    }
  return out.empty() ? "-" : out;
}

struct dump_options {
  bool symbols = true;
  bool relocs = true;
};

// Set on a failure and never cleared, so one bad file among many still makes the exit status 1.
bool failed = false;

// Puts the bare message on stdout, among the facts, and a fuller one with the file name on stderr.
// It reads the library's current error, so call it straight after the failing call. It doesn't
// leave the caller's work; the caller decides whether to go on.
void report(const kest *handle, const char *what) {
  failed = true;
  printf("error %s\n", kest_error_message(kest_get_error()));
  if (handle->containing_archive != nullptr)
    fprintf(stderr, "kestdump: %s(%s): %s: %s\n", handle->containing_archive->file_name,
            handle->file_name, what, kest_error_message(kest_get_error()));
  else
    fprintf(stderr, "kestdump: %s: %s: %s\n", handle->file_name, what,
            kest_error_message(kest_get_error()));
}

// The version suffix of an ELF symbol: "@NAME" for a hidden or needed
// version, "@@NAME" for the default one.
std::string version_suffix(kest *handle, const kest_symbol *symbol, bool dynamic) {
  // The family test has to precede the cast below, which is meaningful for ELF symbols alone.
  if (handle->target->family != FAMILY_ELF || !dynamic) return "";
  const elf_symbol *elf = reinterpret_cast<const elf_symbol *>(symbol);
  uint16_t versym = elf->version;
  // The low 15 bits are the version index and the top bit marks a hidden version: 0x8003 is index
  // 3, hidden, printed with "@", while 0x0003 gets "@@". Indexes 0 and 1 are the ELF values for
  // local and unversioned global symbols, so they have no suffix.
  uint16_t index = versym & 0x7fff;
  if (index <= 1) return "";
  bool hidden = (versym & 0x8000) != 0;
  if (const elf_verdef *def = elf_version_def_for_index(handle, versym))
    if (def->vd_nodename != nullptr) return (hidden ? "@" : "@@") + std::string(def->vd_nodename);
  const elf_file_data *tdata = elf_tdata(handle);
  // Reached when no named definition matched. A needed version gets a single "@" whatever its
  // hidden bit says.
  for (const elf_verneed *need = tdata->version_needs; need != nullptr; need = need->vn_nextref)
    for (const elf_vernaux *aux = need->vn_auxptr; aux != nullptr; aux = aux->vna_nextptr)
      if (aux->vna_other == index && aux->vna_nodename != nullptr)
        return "@" + std::string(aux->vna_nodename);
  return "";
}

// Prints one line under the given kind. A missing section or name is replaced by a placeholder,
// since printf must not be given a null string.
void print_symbol(kest *handle, const char *kind, kest_symbol *symbol, bool dynamic) {
  kest_symbol_info_record info;
  kest_symbol_info(symbol, &info);
  const char *section = symbol->section != nullptr ? symbol->section->name : "?";
  // A name the reader could not find (a bad string offset) is none.
  const char *name = symbol->name != nullptr ? symbol->name : "(null)";
  printf("%s %x %c %s %s %s%s\n", kind, info.value, info.type, section,
         flag_list(symbol->flags, symbol_flags).c_str(), name,
         version_suffix(handle, symbol, dynamic).c_str());
}

// Returns a malloc'd array of symbol pointers that the caller frees, or null on failure. After a
// failure *count is either untouched or negative, so a caller that starts it at 0 can run its loop
// without a further test.
kest_symbol **read_symbol_table(kest *handle, bool dynamic, int64_t *count) {
  int64_t bound = dynamic ? handle->target->dynamic_symtab_size_bound(handle)
                          : handle->target->symtab_size_bound(handle);
  if (bound < 0) return nullptr;
  // The spare pointer keeps the request above zero bytes, so an empty table isn't mistaken for a
  // failure.
  kest_symbol **table = static_cast<kest_symbol **>(malloc(size_t(bound) + sizeof(void *)));
  *count = dynamic ? handle->target->read_dynamic_symbols(handle, table)
                   : handle->target->read_symbols(handle, table);
  if (*count < 0) {
    free(table);
    return nullptr;
  }
  return table;
}

void dump_versions(kest *handle) {
  if (handle->target->family != FAMILY_ELF || !(handle->file_flags & FILE_DYNAMIC)) return;
  if (!elf_slurp_version_tables(handle, false)) {
    report(handle, "reading versions");
    return;
  }
  const elf_file_data *tdata = elf_tdata(handle);
  // Definitions lie in a counted array, whereas needs are linked lists, one of files and one of
  // versions under each file. Missing names print as empty strings.
  for (uint32_t i = 0; i < tdata->version_def_count; i++) {
    const elf_verdef &def = tdata->version_defs[i];
    printf("verdef %u %x %s\n", def.vd_ndx, def.vd_flags,
           def.vd_nodename != nullptr ? def.vd_nodename : "");
  }
  // The file name is repeated for each version needed from it, so two versions from one file make
  // two lines.
  for (const elf_verneed *need = tdata->version_needs; need != nullptr; need = need->vn_nextref)
    for (const elf_vernaux *aux = need->vn_auxptr; aux != nullptr; aux = aux->vna_nextptr)
      printf("verneed %s %u %s\n", need->vn_filename != nullptr ? need->vn_filename : "",
             aux->vna_other, aux->vna_nodename != nullptr ? aux->vna_nodename : "");
}

void dump_object(kest *handle, const dump_options &options) {
  printf("format %s object\n", handle->target->name);
  for (kest_section *s = handle->sections; s != nullptr; s = s->next) {
    // The handle's own index is the fallback; ELF sections print the index kept in their format
    // data, which must exist before it is read.
    uint32_t index = s->index;
    if (handle->target->family == FAMILY_ELF && s->format_data != nullptr)
      index = elf_section_data_of(s)->this_index;
    printf("section %u %x %s %s\n", index, s->size, flag_list(s->flags, section_flags).c_str(),
           s->name);
  }
  dump_versions(handle);
  // Relocations need the symbol table, so --no-symbols drops their lines too.
  if (!options.symbols) return;

  int64_t count = 0;
  // Stays null when the file has no symbols or reading them failed, and the relocation pass is
  // then skipped.
  kest_symbol **symbols = nullptr;
  if (handle->file_flags & FILE_HAS_SYMBOLS) {
    symbols = read_symbol_table(handle, false, &count);
    if (symbols == nullptr) report(handle, "reading symbols");
    for (int64_t i = 0; i < count; i++)
      print_symbol(handle, "symbol", symbols[i], false);
  }
  if (handle->file_flags & FILE_DYNAMIC) {
    int64_t dynamic_count = 0;
    kest_symbol **dynamic = read_symbol_table(handle, true, &dynamic_count);
    if (dynamic == nullptr) report(handle, "reading dynamic symbols");
    for (int64_t i = 0; i < dynamic_count; i++)
      print_symbol(handle, "dynsym", dynamic[i], true);
    // The dynamic table can go at once, unlike the ordinary one, which is still passed to
    // read_relocs below.
    free(dynamic);
  }

  if (options.relocs && symbols != nullptr) {
    for (kest_section *s = handle->sections; s != nullptr; s = s->next) {
      if (!(s->flags & SF_RELOC)) continue;
      int64_t bound = handle->target->reloc_size_bound(handle, s);
      if (bound < 0) {
        report(handle, "sizing relocations");
        continue;
      }
      // The 8 spare bytes keep the request non-zero even when the bound is 0.
      kest_reloc_entry **relocs = static_cast<kest_reloc_entry **>(malloc(size_t(bound) + 8));
      int64_t n = handle->target->read_relocs(handle, s, relocs, symbols);
      // A negative count also makes the loop below run zero times, and the buffer is still freed.
      if (n < 0) report(handle, "reading relocations");
      for (int64_t i = 0; i < n; i++) {
        const kest_reloc_entry *r = relocs[i];
        const char *name = "*none*";
        // symbol_ref points to a symbol pointer, so both levels are checked before the name is
        // taken.
        if (r->symbol_ref != nullptr && *r->symbol_ref != nullptr) name = (*r->symbol_ref)->name;
        printf("reloc %s %x %s %x %s\n", s->name, r->address,
               r->howto != nullptr && r->howto->name != nullptr ? r->howto->name : "*unknown*",
               r->addend, name);
      }
      free(relocs);
    }
  }
  // Freed after the relocation lines are printed, since those were read against this array. Null
  // is fine for free.
  free(symbols);
}

// Walks the archive twice, first to count and then to dump, and expects a handle already
// recognised as an archive.
void dump_archive(kest *archive, const dump_options &options) {
  archive_data *data = kest_archive_data(archive);
  printf("format %s archive\n", archive->target->name);

  // Members are counted first so that the summary line leads.
  uint32_t members = 0;
  kest *m = kest_open_next_member(archive, nullptr);
  for (; m != nullptr; m = kest_open_next_member(archive, m))
    members++;
  // Saved now because the second walk and the member reads can overwrite the library's error.
  bool iteration_failed = kest_get_error() != KERR_NO_MORE_MEMBERS;
  printf("archive members %u index %u thin %u\n", members,
         archive->has_index ? data->index_count : 0, archive->thin_archive);
  if (archive->has_index)
    for (uint32_t i = 0; i < data->index_count; i++)
      printf("index %llx %s\n", static_cast<unsigned long long>(data->index_entries[i].position),
             data->index_entries[i].name);

  for (m = kest_open_next_member(archive, nullptr); m != nullptr;
       m = kest_open_next_member(archive, m)) {
    printf("member %s\n", m->file_name);
    if (kest_check_format(m, FORMAT_OBJECT))
      dump_object(m, options);
    else
      report(m, "reading member");
  }
  // One report covers both walks: either may have stopped for a reason other than running out of
  // members.
  if (iteration_failed || kest_get_error() != KERR_NO_MORE_MEMBERS)
    report(archive, "reading archive");
}

void dump_file(const char *path, const dump_options &options) {
  printf("file %s\n", path);
  kest *handle = kest_open_read(path, nullptr);
  if (handle == nullptr) {
    // There is no handle to pass to report, so its two messages and the flag are handled here.
    failed = true;
    printf("error %s\n", kest_error_message(kest_get_error()));
    fprintf(stderr, "kestdump: %s: %s\n", path, kest_error_message(kest_get_error()));
    return;
  }
  // An archive is tried only if the object check says the format didn't fit. Other errors are
  // reported as they are, so that a second attempt can't hide them.
  if (kest_check_format(handle, FORMAT_OBJECT))
    dump_object(handle, options);
  else if (kest_get_error() == KERR_NOT_RECOGNIZED || kest_get_error() == KERR_WRONG_FORMAT) {
    if (kest_check_format(handle, FORMAT_ARCHIVE))
      dump_archive(handle, options);
    else
      report(handle, "not an object or archive");
  } else {
    report(handle, "reading");
  }
  kest_close(handle);
}

} // namespace

int main(int argc, char **argv) {
  kest_set_program_name("kestdump");
  dump_options options;
  int first = 1;
  // Options must come before the files. A file whose name starts with a dash can be given as
  // "./-name".
  for (; first < argc && argv[first][0] == '-'; first++) {
    if (strcmp(argv[first], "--no-relocs") == 0)
      options.relocs = false;
    else if (strcmp(argv[first], "--no-symbols") == 0)
      options.symbols = false;
    else {
      fprintf(stderr, "kestdump: unknown option %s\n", argv[first]);
      return 2;
    }
  }
  if (first == argc) {
    fprintf(stderr, "usage: kestdump [--no-relocs] [--no-symbols] FILE...\n");
    return 2;
  }
  for (int i = first; i < argc; i++)
    dump_file(argv[i], options);
  return failed ? 1 : 0;
}

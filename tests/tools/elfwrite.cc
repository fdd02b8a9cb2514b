// Writes an ELF file through the object layer from sections described on the
// command line, for the end-to-end checks of the ELF writer:
//
//   elfwrite [-r | -shared] [-N] [-z execstack] [-entry ADDR] OUTPUT SECTION...
//
// SECTION is NAME:FLAGS:ADDRESS:SIZE[:ALIGN_POWER]; FLAGS letters: a
// allocated, l loaded, c contents, x code, w writable, t thread-local.  Code
// sections start with a call of exit(42); other contents are 0xaa bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kest/elf-write.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

namespace {

// Builds one output file in a fixed order: options fill a link_context, the remaining arguments
// become sections, plan_file_layout places them, and then the contents are written and the handle
// closed. Sections need their sizes, addresses and flags before the layout call, and the entry
// address is set before it as well. Bad arguments exit with 2, library failures with 1.
const uint8_t exit_42[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xbb, 0x2a, 0x00, 0x00, 0x00, 0xcd, 0x80};

int usage() {
  std::fprintf(stderr, "usage: elfwrite [-r|-shared] [-N] [-z execstack] [-entry ADDR] OUTPUT "
                       "NAME:FLAGS:ADDRESS:SIZE[:ALIGN_POWER]...\n");
  return 2;
}

// Starts from read-only, which 'w' takes away, so "alw" gives SF_ALLOC and SF_LOAD without
// SF_READONLY. Order and repeats of letters don't matter, and an empty string leaves SF_READONLY
// alone. On an unknown letter *flags is left half-filled and must not be used.
bool parse_flags(const std::string &letters, uint32_t *flags) {
  *flags = SF_READONLY;
  for (char c : letters) {
    switch (c) {
    case 'a':
      *flags |= SF_ALLOC;
      break;
    case 'l':
      *flags |= SF_LOAD;
      break;
    case 'c':
      *flags |= SF_CONTENTS;
      break;
    case 'x':
      *flags |= SF_CODE;
      break;
    case 'w':
      *flags &= ~SF_READONLY;
      break;
    case 't':
      *flags |= SF_TLS;
      break;
    default:
      return false;
    }
  }
  return true;
}

// Prints the library's current error, so it must run before another library call can replace it.
// main drops the result with a comma operator and returns 1.
bool fail(const char *what) {
  std::fprintf(stderr, "elfwrite: %s: %s\n", what, kest_error_message(kest_get_error()));
  return false;
}

} // namespace

int main(int argc, char **argv) {
  link_context link{};
  link.build_executable = 1;
  bool demand_paged = true;
  uint32_t entry = 0;
  bool entry_given = false;
  int i = 1;
  // Options end at the first argument without a dash, so an output name can't begin with one.
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string option = argv[i];
    if (option == "-r") {
      link.emit_relocatable = 1;
      link.build_executable = 0;
    } else if (option == "-shared") {
      link.build_shared = 1;
    } else if (option == "-N") {
      demand_paged = false;
    } else if (option == "-z" && i + 1 < argc && std::strcmp(argv[i + 1], "execstack") == 0) {
      link.stack_exec_required = 1;
      i++;
    } else if (option == "-entry" && i + 1 < argc) {
      // Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal, as for the section numbers
      // below.
      entry = (uint32_t)std::strtoul(argv[++i], nullptr, 0);
      entry_given = true;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  const char *output_name = argv[i++];

  kest *output = kest_open_write(output_name, "elf32-i386");
  if (!output || !kest_set_format(output, FORMAT_OBJECT)) return fail("cannot create output"), 1;
  if (demand_paged) output->file_flags |= FILE_DEMAND_PAGED;

  for (; i < argc; i++) {
    std::vector<std::string> fields;
    std::string spec = argv[i];
    // Splits at colons, keeping empty fields. At the last field colon is npos, and substr cuts the
    // huge length down to what is left. ".text:axc:0x1000:16" gives four fields.
    for (size_t start = 0;;) {
      size_t colon = spec.find(':', start);
      fields.push_back(spec.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    uint32_t flags;
    // The count is tested first because fields[1] may not exist. flags has no value until
    // parse_flags has run.
    if (fields.size() < 4 || fields.size() > 5 || !parse_flags(fields[1], &flags)) {
      std::fprintf(stderr, "elfwrite: bad section `%s'\n", argv[i]);
      return 2;
    }
    // The name is the first field of the argument, which lives until exit.
    argv[i][fields[0].size()] = 0;
    // argv[i] now ends at its first colon; the other fields were copied out beforehand, so the cut
    // loses nothing.
    kest_section *section = kest_make_section_anyway_with_flags(output, argv[i], flags);
    if (!section) return fail("cannot make section"), 1;
    section->address = section->load_address =
        (uint32_t)std::strtoul(fields[2].c_str(), nullptr, 0);
    section->size = (uint32_t)std::strtoul(fields[3].c_str(), nullptr, 0);
    section->align_power =
        fields.size() > 4 ? (uint32_t)std::strtoul(fields[4].c_str(), nullptr, 0) : 0;
    // Without -entry, the first code section supplies the entry address, and setting entry_given
    // keeps later ones from replacing it.
    if ((flags & SF_CODE) && !entry_given) {
      entry = section->address;
      entry_given = true;
    }
  }
  output->entry_address = entry;

  if (!plan_file_layout(output, &link)) return fail("layout failed"), 1;
  for (kest_section *s = output->sections; s; s = s->next) {
    if (!(s->flags & SF_CONTENTS) || s->size == 0) continue;
    std::vector<uint8_t> bytes(s->size, (s->flags & SF_CODE) ? 0x90 : 0xaa);
    // The copy is capped at the section's size, so a 5-byte code section gets the first 5 bytes of
    // exit_42, while a longer one keeps 0x90 after them.
    if (s->flags & SF_CODE)
      std::memcpy(bytes.data(), exit_42, s->size < sizeof exit_42 ? s->size : sizeof exit_42);
    if (!kest_set_section_contents(output, s, bytes.data(), 0, s->size))
      return fail("cannot write contents"), 1;
  }
  if (!kest_close(output)) return fail("cannot close output"), 1;
  return 0;
}

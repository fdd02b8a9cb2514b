// Runs the build-id write hook over an existing file, as the ELF writer
// does after everything else is written:
//   buildid_stamp FILE SECTION_OFFSET NOTE_OFFSET STYLE
// The note (of the size STYLE asks for) lies at SECTION_OFFSET +
// NOTE_OFFSET of FILE; the file is rewritten in place. Exit status 0 on
// success, 1 on failure or a refused style.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kest/kest.h"
#include "vek/vekemul.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: buildid_stamp FILE SECTION_OFFSET NOTE_OFFSET STYLE\n");
    return 1;
  }
  const char *style = argv[4];
  uint32_t size = elf_i386_build_id_note_size(style);
  if (size == 0) {
    std::fprintf(stderr, "buildid_stamp: style refused\n");
    return 1;
  }
  std::string bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return 1;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  kest *output = kest_open_write(argv[1], "elf32-i386");
  if (!output || kest_write(bytes.data(), int64_t(bytes.size()), output) != int64_t(bytes.size()))
    return 1;
  kest_section out{};
  out.name = ".note.kiv.build-id";
  out.flags = SF_ALLOC | SF_LOAD | SF_READONLY;
  out.file_pos = std::strtoll(argv[2], nullptr, 0);
  kest_section note{};
  note.name = ".note.kiv.build-id";
  note.owner = output;
  note.size = size;
  note.output_section = &out;
  note.output_offset = uint32_t(std::strtoul(argv[3], nullptr, 0));
  elf_i386_build_id = {style, &note};
  bool ok = kvekelf_i386_write_build_id_section(output);
  return kest_close_all_done(output) && ok ? 0 : 1;
}

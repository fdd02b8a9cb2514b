// Feeds arbitrary bytes to the archive reader: recognition, the symbol
// index, every member reached by iteration and by index, and each member's
// bytes and symbols.  Damaged archives must fail with an error, never read
// outside the input.

#include "kest/archive.h"
#include "kest/kest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reports of damaged input are expected; keep them off the terminal.
void quiet(const char *, ...) {}

void read_member(kest *member) {
  int64_t size = kest_file_size(member);
  if (size > 0) kest_view(member, 0, uint64_t(size));
  struct stat status;
  kest_stat_member(member, &status);
  if (!kest_check_format(member, FORMAT_OBJECT)) return;
  int64_t bound = member->target->symtab_size_bound(member);
  if (bound <= 0 || bound > (1 << 24)) return;
  kest_symbol **symbols = static_cast<kest_symbol **>(malloc(size_t(bound)));
  member->target->read_symbols(member, symbols);
  free(symbols);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(quiet);
  // A memory file read like any disk file: members are slices of its
  // mapping, as they are in a link.
  int fd = memfd_create("fuzz.a", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  kest *archive = kest_open_read_fd("fuzz.a", nullptr, fd);
  if (archive == nullptr) {
    close(fd);
    return 0;
  }
  if (kest_check_format(archive, FORMAT_ARCHIVE)) {
    int count = 0;
    for (kest *m = kest_open_next_member(archive, nullptr); m != nullptr && count < 200;
         m = kest_open_next_member(archive, m)) {
      read_member(m);
      count++;
    }
    const archive_index_entry *entry;
    int64_t i = -1;
    for (int n = 0; n < 200; n++) {
      i = kest_archive_next_index_entry(archive, i, &entry);
      if (i < 0) break;
      if (kest *m = kest_member_at_index(archive, uint32_t(i))) read_member(m);
    }
  }
  kest_close(archive);
  return 0;
}

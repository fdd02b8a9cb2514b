// Reads every member of an archive the way a link does: recognise it, read
// all its symbols and the relocations of every section.  Prints what it
// read and the time it took; bench/read-libc.sh runs it on the C library.
//
//   bench_read_archive [--repeat N] ARCHIVE

#include "kest/archive.h"
#include "kest/kest.h"
#include "kest/reloc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Times repeated full reads of one archive. main passes a single tally through each pass, so its
// counts add up over the repeats; read_archive walks the members and hands them to read_member
// along with two scratch vectors that are reused to save allocations. Trouble inside a member is
// counted and the walk goes on, while trouble with the archive itself ends the run.
struct tally {
  uint64_t members = 0;
  uint64_t symbols = 0;
  uint64_t relocations = 0;
  uint64_t failures = 0;
};

void read_member(kest *member, tally &t, std::vector<kest_symbol *> &symbols,
                 std::vector<kest_reloc_entry *> &relocs) {
  t.members++;
  if (!kest_check_format(member, FORMAT_OBJECT)) {
    t.failures++;
    return;
  }
  int64_t bound = member->target->symtab_size_bound(member);
  if (bound < 0) {
    t.failures++;
    return;
  }
  // The bound is in bytes. The extra slot covers a remainder lost in the division and keeps data()
  // non-null when the bound is 0.
  symbols.resize(size_t(bound) / sizeof(kest_symbol *) + 1);
  int64_t count = member->target->read_symbols(member, symbols.data());
  if (count < 0) {
    t.failures++;
    return;
  }
  t.symbols += uint64_t(count);
  for (kest_section *s = member->sections; s != nullptr; s = s->next) {
    if (!(s->flags & SF_RELOC)) continue;
    int64_t reloc_bound = member->target->reloc_size_bound(member, s);
    // A failing section doesn't end the member, so one member can add several failures.
    if (reloc_bound < 0) {
      t.failures++;
      continue;
    }
    relocs.resize(size_t(reloc_bound) / sizeof(kest_reloc_entry *) + 1);
    // The relocations are read against the symbols just loaded, so that vector must stay untouched
    // until this loop ends.
    int64_t n = member->target->read_relocs(member, s, relocs.data(), symbols.data());
    if (n < 0)
      t.failures++;
    else
      t.relocations += uint64_t(n);
  }
}

bool read_archive(const char *path, tally &t) {
  kest *archive = kest_open_read(path, nullptr);
  if (archive == nullptr || !kest_check_format(archive, FORMAT_ARCHIVE)) {
    fprintf(stderr, "bench_read_archive: %s: %s\n", path, kest_error_message(kest_get_error()));
    if (archive != nullptr) kest_close(archive);
    return false;
  }
  std::vector<kest_symbol *> symbols;
  std::vector<kest_reloc_entry *> relocs;
  for (kest *m = kest_open_next_member(archive, nullptr); m != nullptr;
       m = kest_open_next_member(archive, m))
    read_member(m, t, symbols, relocs);
  // A null member means either the end or an error, and the error code alone tells them apart. It
  // has to be read before kest_close.
  bool complete = kest_get_error() == KERR_NO_MORE_MEMBERS;
  if (!complete)
    fprintf(stderr, "bench_read_archive: %s: %s\n", path, kest_error_message(kest_get_error()));
  kest_close(archive);
  return complete;
}

} // namespace

int main(int argc, char **argv) {
  int repeat = 1;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--repeat") == 0) {
    repeat = atoi(argv[2]);
    first = 3;
  }
  // atoi yields 0 for text that is no number, so "--repeat x" ends here too.
  if (first != argc - 1 || repeat < 1) {
    fprintf(stderr, "usage: bench_read_archive [--repeat N] ARCHIVE\n");
    return 2;
  }
  tally t;
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < repeat && ok; i++)
    ok = read_archive(argv[first], t);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts cover the whole run: 10 members with --repeat 3 print as 30.
  printf("%llu members, %llu symbols, %llu relocations, %llu failures in %.3f s (%.3f s per "
         "pass)\n",
         (unsigned long long)t.members, (unsigned long long)t.symbols,
         (unsigned long long)t.relocations, (unsigned long long)t.failures, seconds,
         seconds / repeat);
  return ok && t.failures == 0 ? 0 : 1;
}

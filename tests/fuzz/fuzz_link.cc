// Links arbitrary bytes as one relocatable input through the whole driver:
// recognition, symbol addition, garbage collection, the i386 relocation
// scan (TLS access transitions, indirect functions, GOT and PLT), the
// layout, the editing of exception frames, stabs and mergeable sections,
// and the final link that relocates and writes the output.
//
// The first byte chooses the link; the rest is the input file:
//   bits 0-1  output: static executable, PIE, shared library, relocatable
//   bit 2     --gc-sections
//   bit 3     --eh-frame-hdr
//   bit 4     add a small valid object (an entry point, TLS, a string, an
//             exception frame) before the input
//   bit 5     --emit-relocs (ignored for a relocatable link)
//   bit 6     the built-in script, with -z relro -z now --export-dynamic
//             --build-id; else (but for a relocatable link) a short script
//             that leaves most sections to orphan placement, because reading
//             the built-in script is most of the time of a small link
//   bit 7     --noinhibit-exec (write the output despite errors)
//
// The driver ends every link by exiting the process, so each input is
// linked in a child process. A small server, forked before libFuzzer has
// grown, forks one child per input (much cheaper than forking the fuzzer
// itself). The child copies its coverage counters into shared memory as it
// exits, and the fuzzer folds them into its own, leaving out the code that
// a link of an empty input in the same mode reaches as well (start-up,
// options, scripts), so that libFuzzer weighs what the link of this input
// reached. A sanitizer report in the child ends it with status 77, a signal
// ends it too; the fuzzer then aborts, which makes libFuzzer keep the
// input; so does an "internal error" among the link's messages. A link
// that runs for more than ten seconds of processor time (or waits for two
// minutes) is taken as a hang; outputs are limited to 64 MB and single
// allocations to 1 GB. The driver's messages go to a file in the temporary
// directory (FUZZ_LINK_VERBOSE=1 shows them); sanitizer reports are shown.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_link_start.h"
#include "vek/vekmain.h"

namespace {

// A link that uses more than this much processor time, or waits for more
// than WAIT_SECONDS, is taken as a hang (a loaded machine makes a slow link
// of a large output take many times its processor time).
constexpr unsigned HANG_SECONDS = 10;
constexpr unsigned WAIT_SECONDS = 120;
// The server's exit status when the machine will not give it a process.
constexpr int SERVER_CANNOT_FORK = 3;
constexpr rlim_t OUTPUT_LIMIT = 64 << 20;

const char short_script[] = R"(SECTIONS {
  . = SEGMENT_START("text-segment", 0x8048000) + SIZEOF_HEADERS;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : { KEEP (*(.eh_frame)) }
  . = ALIGN(0x1000) + (. & 0xfff);
  .tdata : { *(.tdata .tdata.*) }
  .tbss : { *(.tbss .tbss.*) }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
)";

std::string directory;
uint8_t *shared_counters;
size_t counter_count;

// The inline 8-bit coverage counters of this (statically linked) program
// lie between two symbols that the linker defines. They are named only in
// assembly: a declaration in C++ would make the compiler rename its own
// references to them in this file, and the counters would then not be
// registered with libFuzzer at all.
uint8_t *counters_begin;

size_t counters_size() {
  uint8_t *end;
  __asm__("leaq __start___sancov_cntrs(%%rip), %0" : "=r"(counters_begin));
  __asm__("leaq __stop___sancov_cntrs(%%rip), %0" : "=r"(end));
  return size_t(end - counters_begin);
}

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    size -= size_t(n);
  }
  return close(fd) == 0 && ok;
}

void clean_up() {
  for (const char *file : {"/in.o", "/start.o", "/short.t", "/out", "/messages"})
    unlink((directory + file).c_str());
  rmdir(directory.c_str());
}

// Runs in the child as the process ends, after the driver's own exit hook.
void hand_back_coverage(int status, void *) {
  std::fflush(nullptr);
  std::memcpy(shared_counters, counters_begin, counter_count);
  _exit(status == 0 ? 0 : 1);
}

// A sanitizer report ends the child with a status of its own.
void die_with_report() {
  _exit(77);
}

[[noreturn]] void run_child(uint8_t mode) {
  signal(SIGALRM, SIG_DFL);
  signal(SIGXCPU, SIG_DFL);
  alarm(WAIT_SECONDS);
  struct rlimit cpu = {HANG_SECONDS, HANG_SECONDS + 1};
  setrlimit(RLIMIT_CPU, &cpu);
  // Inputs that ask for huge alignments or addresses make huge outputs;
  // past the limit a write fails (and the link reports it) instead of
  // filling the disk.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {OUTPUT_LIMIT, OUTPUT_LIMIT};
  setrlimit(RLIMIT_FSIZE, &limit);
  if (!std::getenv("FUZZ_LINK_VERBOSE")) {
    int keep = dup(2);
    if (keep >= 0) __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(keep)));
    int null = open("/dev/null", O_WRONLY);
    int messages = open((directory + "/messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null >= 0) dup2(null, 1);
    if (messages >= 0) dup2(messages, 2);
    if (null >= 0) close(null);
    if (messages >= 0) close(messages);
  }
  __sanitizer_set_death_callback(die_with_report);
  on_exit(hand_back_coverage, nullptr);
  if (chdir(directory.c_str()) != 0) _exit(1);

  const char *argv[32];
  int argc = 0;
  argv[argc++] = "vek";
  argv[argc++] = "-m";
  argv[argc++] = "elf_i386";
  argv[argc++] = "-nostdlib";
  argv[argc++] = "-o";
  argv[argc++] = "out";
  switch (mode & 3) {
  case 0:
    argv[argc++] = "-static";
    break;
  case 1:
    argv[argc++] = "-pie";
    argv[argc++] = "--dynamic-linker=/lib/ld-linux.so.2";
    break;
  case 2:
    argv[argc++] = "-shared";
    break;
  case 3:
    argv[argc++] = "-r";
    break;
  }
  if (mode & 4) argv[argc++] = "--gc-sections";
  if (mode & 8) argv[argc++] = "--eh-frame-hdr";
  if (mode & 16) argv[argc++] = "start.o";
  if ((mode & 32) && (mode & 3) != 3) argv[argc++] = "--emit-relocs";
  if (!(mode & 64) && (mode & 3) != 3) {
    argv[argc++] = "-T";
    argv[argc++] = "short.t";
  }
  if (mode & 64) {
    argv[argc++] = "-z";
    argv[argc++] = "relro";
    argv[argc++] = "-z";
    argv[argc++] = "now";
    argv[argc++] = "--export-dynamic";
    argv[argc++] = "--build-id";
  }
  if (mode & 128) argv[argc++] = "--noinhibit-exec";
  argv[argc++] = "in.o";
  argv[argc] = nullptr;
  vek_run(argc, const_cast<char **>(argv));
}

// The server: reads a mode byte per link from `requests`, links in.o in
// a child and answers the child's wait status on `answers`.
[[noreturn]] void serve(int requests, int answers) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_DFL); // the links run as they would on their own
  uint8_t mode;
  for (;;) {
    // Only the fuzzer going away ends the server; a signal that arrives
    // while it waits is no reason to.
    ssize_t got = read(requests, &mode, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) break;
    // A busy machine can refuse a fork for a while (memory, process
    // limits); that says nothing about the input.
    pid_t child = fork();
    for (int tries = 0; child < 0 && (errno == EAGAIN || errno == ENOMEM) && tries < 600; tries++) {
      usleep(50000);
      child = fork();
    }
    if (child < 0) {
      std::fprintf(stderr, "fuzz_link: the link server cannot fork: %s\n", std::strerror(errno));
      _exit(SERVER_CANNOT_FORK);
    }
    if (child == 0) {
      close(requests);
      close(answers);
      std::memset(counters_begin, 0, counter_count);
      run_child(mode);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
      if (errno != EINTR) {
        std::fprintf(stderr, "fuzz_link: the link server lost its child: %s\n",
                     std::strerror(errno));
        _exit(1);
      }
    ssize_t put;
    while ((put = write(answers, &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (put != sizeof status) _exit(1);
  }
  _exit(0);
}

int request_fd = -1, answer_fd = -1;
pid_t server = -1;

bool start_server() {
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) return false;
  std::fflush(nullptr);
  server = fork();
  if (server < 0) return false;
  if (server == 0) {
    close(requests[1]);
    close(answers[0]);
    serve(requests[0], answers[1]);
  }
  close(requests[0]);
  close(answers[1]);
  request_fd = requests[1];
  answer_fd = answers[0];
  return true;
}

// Links `size` bytes at `data` as the input in a child; the child's
// coverage counters are then in shared_counters. The child's wait status.
int link_in_child(uint8_t mode, const uint8_t *data, size_t size) {
  if (!write_file(directory + "/in.o", data, size)) std::abort();
  std::memset(shared_counters, 0, counter_count);
  for (int attempt = 0;; attempt++) {
    int status;
    // libFuzzer's timer (SIGALRM, every half -timeout) interrupts these
    // waits; they are taken up again.
    ssize_t put, got = -1;
    while ((put = write(request_fd, &mode, 1)) < 0 && errno == EINTR) {
    }
    while (put == 1 && (got = read(answer_fd, &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (put == 1 && got == sizeof status) return status;
    // The server only ends on its own when the machine refuses it a
    // process for half a minute; that says nothing about the input, so a
    // new server gets one more try at it. Any other end is reported.
    int server_status = 0;
    while (waitpid(server, &server_status, 0) < 0 && errno == EINTR) {
    }
    close(request_fd);
    close(answer_fd);
    bool refused = WIFEXITED(server_status) && WEXITSTATUS(server_status) == SERVER_CANNOT_FORK;
    if (refused && attempt == 0 && start_server()) continue;
    if (WIFSIGNALED(server_status))
      std::fprintf(stderr, "fuzz_link: the link server is gone (signal %d)\n",
                   WTERMSIG(server_status));
    else
      std::fprintf(stderr, "fuzz_link: the link server is gone (status %d)\n",
                   WEXITSTATUS(server_status));
    std::abort();
  }
}

// For each mode, the counters of a link of an empty input: start-up,
// options and the built-in script, which every link in that mode runs the
// same way. Code that this link reached is left out of what the fuzzer
// sees, which keeps libFuzzer from weighing some ten thousand features that
// every input has (the start of reading an input is among them, the reading
// of a recognised object is not). Made on a mode's first use.
uint8_t *baselines[256];
bool ready;

const uint8_t *baseline(uint8_t mode) {
  if (!baselines[mode]) {
    link_in_child(mode, nullptr, 0);
    baselines[mode] = new uint8_t[counter_count];
    std::memcpy(baselines[mode], shared_counters, counter_count);
  }
  return baselines[mode];
}

bool set_up() {
  char name[] = "/tmp/fuzz_link.XXXXXX";
  if (!mkdtemp(name)) return false;
  directory = name;
  std::atexit(clean_up);
  if (!write_file(directory + "/start.o", fuzz_link_start, sizeof fuzz_link_start) ||
      !write_file(directory + "/short.t", reinterpret_cast<const uint8_t *>(short_script),
                  std::strlen(short_script)))
    return false;
  counter_count = counters_size();
  if (!counter_count) return false;
  void *page =
      mmap(nullptr, counter_count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  shared_counters = static_cast<uint8_t *>(page);
  if (!start_server()) return false;
  // A server that is gone must be reported, not end the fuzzer by SIGPIPE
  // on the next request.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Not instrumented itself: a loop over every counter would otherwise
// trace a comparison per counter.
__attribute__((no_sanitize("coverage"))) void fold_coverage(const uint8_t *baseline) {
  for (size_t i = 0; i < counter_count; i++) {
    uint8_t count = shared_counters[i];
    if (!baseline[i] && count > counters_begin[i]) counters_begin[i] = count;
  }
}

// Whether `line` holds `word`. Searched by hand and not instrumented, so
// that libFuzzer learns nothing from the comparison: it would otherwise
// plant the words in section names.
__attribute__((no_sanitize("coverage"))) bool holds(const char *line, const char *word) {
  for (; *line; line++) {
    size_t i = 0;
    while (word[i] && line[i] == word[i])
      i++;
    if (!word[i]) return true;
  }
  return false;
}

// An internal error (a consistency check of the object layer or the
// driver that failed) ends the link with status 1 like any error, but it
// means that damaged input got further than it should: the link's messages
// are searched for one.
void report_internal_error() {
  FILE *messages = std::fopen((directory + "/messages").c_str(), "r");
  if (!messages) return;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, messages))
    found = holds(line, " internal error, aborting at ") || holds(line, "internal error: ");
  std::fclose(messages);
  if (!found) return;
  std::fprintf(stderr, "fuzz_link: the link ended in an %s", line);
  std::abort();
}

} // namespace

// The children run without libFuzzer's malloc limit (the server is forked
// before libFuzzer installs it): a single allocation past 1 GB, which a
// size taken from a damaged header asks for, is a report of its own.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=1024";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ready = set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!ready) {
    std::fprintf(stderr, "fuzz_link: cannot set up %s\n", directory.c_str());
    std::abort();
  }
  if (size == 0) return 0;
  const uint8_t *usual = baseline(data[0]);
  int status = link_in_child(data[0], data + 1, size - 1);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) {
    if (WEXITSTATUS(status) == 1) report_internal_error();
    fold_coverage(usual);
    return 0;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    std::fprintf(stderr, "fuzz_link: the link hung (more than %u s of processor time)\n",
                 HANG_SECONDS);
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    std::fprintf(stderr, "fuzz_link: the link hung (waited more than %u s)\n", WAIT_SECONDS);
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "fuzz_link: the link died of signal %d\n", WTERMSIG(status));
  else
    std::fprintf(stderr, "fuzz_link: the link failed with status %d\n", WEXITSTATUS(status));
  std::abort();
}

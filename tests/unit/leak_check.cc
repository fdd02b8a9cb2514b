// Leak checking in the unit test binary (sanitizer builds).
//
// A death test's child ends the process in the middle of the test, through
// the program's own exit path, with the fixture and whatever the statement
// built still live: at that point every allocation of the test is "leaked"
// by design. The leak checker is turned off in such a child only; every
// other test must free what it allocated, and is checked at process exit.
//
// The settings that the command line and the emulation's options make
// (search paths, -rpath lists, the retain-symbols table, the build-id
// style, the rewritten argument vector) live as long as the program, which
// reads one command line and never frees them. The tests read many
// command lines in one process and start each from fresh settings, which
// drops the last one's: those allocations are not leaks of the program.

#include <gtest/gtest.h>

extern "C" int __lsan_is_turned_off() {
  return testing::internal::InDeathTestChild() ? 1 : 0;
}

extern "C" const char *__lsan_default_suppressions() {
  return "leak:parse_command_line\n"
         "leak:elf_i386_handle_option\n"
         "leak:read_keep_file\n";
}

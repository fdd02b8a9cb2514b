/*
 * Checks the allocation wrappers, the exit hooks and the small string helpers. Tests that end the
 * process run their statement in a child through EXPECT_EXIT, so hooks and program names set there
 * do not reach other tests. Each hook prints a tag to stderr, and the pattern matched against that
 * output proves the order in which they ran.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/alloc.h"
#include "support/strutil.h"

namespace {

void hook_a() {
  std::fputs("[hook a]", stderr);
}
void hook_b() {
  std::fputs("[hook b]", stderr);
}
// Ends the process again from inside a hook. Its status 7 replaces the one first asked for, and
// hooks registered earlier still have to run.
void hook_reenters() {
  std::fputs("[reenters]", stderr);
  exit_with_hooks(7);
}

TEST(SupportExitHooksDeathTest, HooksRunNewestFirst) {
  EXPECT_EXIT(
      {
        register_exit_hook(hook_a);
        register_exit_hook(hook_b);
        exit_with_hooks(3);
      },
      ::testing::ExitedWithCode(3), "^\\[hook b\\]\\[hook a\\]$");
}

TEST(SupportExitHooksDeathTest, ManyHooksAndAReenteringHook) {
  // More than one block of hooks; a hook that ends the process again does
  // not run twice and the older hooks still run.
  EXPECT_EXIT(
      {
        register_exit_hook(hook_a);
        register_exit_hook(hook_reenters);
        for (int i = 0; i < 40; ++i)
          ASSERT_EQ(register_exit_hook(hook_b), 0);
        exit_with_hooks(0);
      },
      ::testing::ExitedWithCode(7), "^(\\[hook b\\]){40}\\[reenters\\]\\[hook a\\]$");
}

TEST(SupportAllocDeathTest, OutOfMemoryReportRunsTheHooks) {
  EXPECT_EXIT(
      {
        record_program_name("vek");
        register_exit_hook(hook_a);
        out_of_memory(12345);
      },
      ::testing::ExitedWithCode(1),
      "^\nvek: out of memory allocating 12345 bytes after a total of [0-9]+ bytes\n\\[hook a\\]$");
  // With an empty program name the "vek: " part is left out altogether, colon included.
  EXPECT_EXIT(
      {
        record_program_name("");
        out_of_memory(1);
      },
      ::testing::ExitedWithCode(1), "^\nout of memory allocating 1 bytes after a total of");
}

#if !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
// Left out under AddressSanitizer, whose allocator by default stops the program itself on such
// sizes.
TEST(SupportAllocDeathTest, ImpossibleRequestsExit) {
  EXPECT_EXIT(malloc_or_die(SIZE_MAX - 16), ::testing::ExitedWithCode(1),
              "out of memory allocating");
  // The product of the two arguments does not fit in size_t, so it must be refused and not wrapped
  // to another size.
  EXPECT_EXIT(calloc_or_die(SIZE_MAX / 2, 4), ::testing::ExitedWithCode(1),
              "out of memory allocating");
}
#endif

TEST(SupportAlloc, ZeroSizesAreServed) {
  void *a = malloc_or_die(0);
  void *b = calloc_or_die(0, 10);
  // A null pointer makes this a plain allocation, and size 0 must still give a non-null block that
  // can be freed.
  void *c = realloc_or_die(nullptr, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(c, nullptr);
  free(a);
  free(b);
  char *d = strdup_or_die("kest");
  // The block may move, so the old pointer is replaced at once; the text must move with it.
  d = static_cast<char *>(realloc_or_die(d, 100));
  EXPECT_STREQ(d, "kest");
  free(d);
  free(c);
}

TEST(SupportStrings, ErrorTextAndJoin) {
  EXPECT_STREQ(system_error_text(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(system_error_text(99999), "undocumented error #99999");
  EXPECT_STREQ(system_error_text(-1), "undocumented error #-1");
  // The list ends at the null pointer, not at an empty string, which merely adds nothing.
  char *joined = join_strings("a", "", "bc", "/d", nullptr);
  EXPECT_STREQ(joined, "abc/d");
  free(joined);
  // Even with no pieces the result is an allocated empty string that the caller frees.
  char *none = join_strings(nullptr);
  EXPECT_STREQ(none, "");
  free(none);
}

} // namespace

/* A small multi-file C program: function pointers, varargs, qsort/bsearch,
   setjmp/longjmp, signals, getopt, stdio files, environ, constructors with
   priorities, weak and common symbols. */
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;
extern int counter;              /* common, defined tentatively in both files */
int counter;
extern char trail[64];
void note(const char *s);
int apply(int (*op)(int, int), int a, int b);
int add(int, int);
int mul(int, int);
/* An undefined weak reference still links and has a null address, so main tests the address and
   never calls it. */
__attribute__((weak)) int optional_hook(int x);
int weak_default(void);

static int sum_all(int n, ...) {
  va_list ap;
  va_start(ap, n);
  int s = 0;
  for (int i = 0; i < n; i++) s += va_arg(ap, int);
  va_end(ap);
  return s;
}

static int cmp_int(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  /* Comparing instead of subtracting cannot overflow; 3 against 9 gives 0 - 1 = -1. */
  return (x > y) - (x < y);
}

static jmp_buf env;
static volatile sig_atomic_t got;
static void on_usr1(int sig) { got = sig; }
/* The jump from n == 0 drops all eleven frames of deep(10) at once, so none of these calls returns
   normally. */
static void deep(int n) { if (n == 0) longjmp(env, 42); deep(n - 1); }

/* Lower priorities run first and the constructor without one runs last, so trail reads
   "c101,c200,c" before main starts. */
__attribute__((constructor(101))) static void early(void) { note("c101"); }
__attribute__((constructor)) static void plain(void) { note("c"); }
__attribute__((constructor(200))) static void later(void) { note("c200"); }
__attribute__((destructor)) static void bye(void) { printf("dtor %s\n", trail); }

int main(int argc, char **argv) {
  int verbose = 0, opt;
  const char *name = "none";
  while ((opt = getopt(argc, argv, "vn:")) != -1) {
    if (opt == 'v') verbose++;
    else if (opt == 'n') name = optarg;
    else return 2;
  }
  printf("ctors %s\n", trail);
  printf("opts v=%d n=%s rest=%d\n", verbose, name, argc - optind);
  int (*ops[])(int, int) = {add, mul};
  printf("ops %d %d\n", apply(ops[0], 6, 7), apply(ops[1], 6, 7));
  printf("varargs %d\n", sum_all(5, 1, 2, 3, 4, 5));
  int v[] = {9, 3, 7, 1, 8, 2, 6};
  qsort(v, 7, sizeof v[0], cmp_int);
  for (int i = 0; i < 7; i++) printf("%d%c", v[i], i == 6 ? '\n' : ' ');
  int key = 7;
  /* Needs v sorted by the same comparison; 7 then stands at index 4 of 1 2 3 6 7 8 9. */
  int *hit = bsearch(&key, v, 7, sizeof v[0], cmp_int);
  printf("bsearch %d\n", hit ? (int)(hit - v) : -1);
  /* Returns 0 at first, then a second time with 42 from longjmp, which skips the call to deep. */
  int r = setjmp(env);
  if (r == 0) deep(10);
  printf("longjmp %d\n", r);
  signal(SIGUSR1, on_usr1);
  raise(SIGUSR1);
  printf("signal %d\n", (int)got);
  FILE *f = tmpfile();
  fprintf(f, "line %d\n", 1);
  fprintf(f, "line %d\n", 2);
  /* Going back to the start is also required between writing and reading the same stream. */
  rewind(f);
  char buf[32];
  int lines = 0;
  while (fgets(buf, sizeof buf, f)) lines++;
  fclose(f);
  printf("file lines %d\n", lines);
  const char *e = getenv("SOAK");
  int nenv = 0;
  for (char **p = environ; *p; p++) nenv++;
  printf("env %s %d\n", e ? e : "unset", nenv > 0);
  counter += 5;
  /* Three note calls before main plus 5 make 8, provided both files share one counter. */
  printf("common %d\n", counter);
  printf("weak %s %d\n", optional_hook ? "set" : "unset", weak_default());
  return 3;
}

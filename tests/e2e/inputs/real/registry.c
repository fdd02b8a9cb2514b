/* A registry of entries collected in one named section and walked through
   the __start_/__stop_ symbols, beside data in custom sections. */
#include <stdio.h>
struct entry { const char *name; int (*fn)(int); };
#define REGISTER(n) static int n(int x); \
  static const struct entry reg_##n __attribute__((used, section("registry"), aligned(4))) = {#n, n}; \
  static int n(int x)
REGISTER(inc) { return x + 1; }
REGISTER(dbl) { return x * 2; }
REGISTER(neg) { return -x; }
extern const struct entry __start_registry[], __stop_registry[];
__attribute__((section(".rodata.custom"))) const char custom[] = "custom-rodata";
__attribute__((section("mydata"))) int mydat = 3;
int main(void) {
  int v = 5;
  for (const struct entry *e = __start_registry; e < __stop_registry; e++) { v = e->fn(v); printf("%s -> %d\n", e->name, v); }
  printf("%s %d %d\n", custom, mydat, (int)(__stop_registry - __start_registry));
  return 0;
}

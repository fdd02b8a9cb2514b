// Static objects and constructors with priorities of different digit
// counts, as clang names their sections (".init_array.200", ".init_array.1000").
#include <cstdio>
struct P {
  const char *n;
  P(const char *s) : n(s) { std::printf("init %s\n", n); }
  ~P() { std::printf("fini %s\n", n); }
};
P c __attribute__((init_priority(3000))) ("c3000");
P a __attribute__((init_priority(200))) ("a200");
P d("default");
P b __attribute__((init_priority(1000))) ("b1000");
__attribute__((constructor(150))) static void early() {
  std::puts("ctor150");
}
int main() {
  std::puts("main");
  return 0;
}

/*
 * Keeps the comma-joined trail of notes and their count, plus small arithmetic functions and a
 * weak default.
 */
#include <string.h>
int counter;
char trail[64];
void note(const char *s) {
  if (trail[0]) strcat(trail, ",");
  strcat(trail, s);
  counter++;
}
int add(int a, int b) { return a + b; }
int mul(int a, int b) { return a * b; }
int apply(int (*op)(int, int), int a, int b) { return op(a, b); }
__attribute__((weak)) int weak_default(void) { return 1; }

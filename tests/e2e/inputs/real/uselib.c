/* Uses the data library: copied variables, and a call the library makes to
   a function the program also defines. */
#include <stdio.h>
extern int lib_counter;
extern const char lib_name[];
int lib_next(void);
int call_overridable(void);
int get_prot(void);
int overridable(void) { return 2; }
int main(void) {
  lib_counter += 10;
  int n = lib_next();
  printf("%s %d %d %d %d\n", lib_name, lib_counter, n, call_overridable(), get_prot());
  return 0;
}

/* A plugin loaded with dlopen: thread-local state in a shared object
   (general- and local-dynamic access), a call back into the program, and a
   versioned interface. */
#include <stdio.h>
__thread int plugin_calls;
static __thread int local_depth = 10;
extern int host_value(void);  /* exported by the program (-E) */
int plugin_run_v1(int x) { return x + 1; }
int plugin_run_v2(int x) {
  plugin_calls++;
  local_depth += x;
  return x * 2 + host_value() + local_depth;
}
__asm__(".symver plugin_run_v1,plugin_run@PLUG_1");
__asm__(".symver plugin_run_v2,plugin_run@@PLUG_2");
int plugin_count(void) { return plugin_calls; }

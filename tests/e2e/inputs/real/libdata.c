/* A library whose data the program copies or uses in place, with a
   protected variable and a function the program defines too. */
int lib_counter = 40;
const char lib_name[] = "libdata";
__attribute__((visibility("protected"))) int prot = 9;
int get_prot(void) { return prot; }
int lib_next(void) { return ++lib_counter; }
int overridable(void) { return 1; }
int call_overridable(void) { return overridable(); }

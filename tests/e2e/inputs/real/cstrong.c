/* Overrides the weak definition in cutil.c, so main prints 2. */
int weak_default(void) { return 2; }

/* Reads past a heap block; built with AddressSanitizer, which reports it. */
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
  int *p = malloc(4 * sizeof(int));
  for (int i = 0; i < 4; i++) p[i] = i;
  printf("sum %d\n", p[0] + p[1] + p[2] + p[3]);
  int r = p[argc + 3];
  free(p);
  return r;
}

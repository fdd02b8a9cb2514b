/* An ordinary C program against the host's i386 C library. */
#include <stdio.h>
#include <stdlib.h>

static int by_value(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}

int main(void) {
  int numbers[] = {42, 7, 19, 3};
  qsort(numbers, 4, sizeof numbers[0], by_value);
  printf("hello from a C program linked by vek: %d %d %d %d\n", numbers[0], numbers[1],
         numbers[2], numbers[3]);
  return 0;
}

#include "vek/vekmain.h"

#include <cstdio>
#include <cstring>

int vek_run(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("KIV vek %s\n", VEK_VERSION);
      return 0;
    }
  std::fprintf(stderr, "%s: no input files\n", argv[0]);
  return 1;
}

#include "vek/vekmain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

vek_config config;
link_context link_info;

int vek_run(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("KIV vek %s\n", VEK_VERSION);
      std::exit(0);
    }
  std::fprintf(stderr, "%s: no input files\n", argv[0]);
  std::exit(1);
}

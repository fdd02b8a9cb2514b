// Process entry: everything else lives in the driver so that tests can run it.
#include "vek/vekmain.h"

int main(int argc, char **argv) {
  return vek_run(argc, argv);
}

#pragma once
// The passes over the statement tree walk thousands of input sections whose
// records lie scattered over the inputs' memory: a walk asks for the
// records a few statements ahead while it does the current one.  Only a
// hint: statements inserted behind the look-ahead are simply not asked for.

#include <cstddef>

#include "kest/kest.h"
#include "vek/veklang.h"

struct section_prefetch {
  static constexpr int distance = 16;
  const statement *ahead;

  explicit section_prefetch(const statement *first) : ahead(first) {
    for (int k = 0; k < distance && ahead; ++k)
      ahead = ahead->next;
  }

  // Asks for the fields the sizing and link-order passes read.
  void step() {
    if (!ahead) return;
    if (ahead->kind == STMT_INPUT_SECTION) {
      const char *record = reinterpret_cast<const char *>(
          reinterpret_cast<const input_section_statement *>(ahead)->section);
      __builtin_prefetch(record + offsetof(kest_section, flags));
      __builtin_prefetch(record + offsetof(kest_section, output_section));
    }
    ahead = ahead->next;
  }
};

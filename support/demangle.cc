// The symbol demangler, over the C++ runtime's demangler.

#include "support/demangle.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

char *demangle_symbol(const char *name, demangle_style style) {
  // The runtime's demangler also decodes bare type encodings ("i" is
  // "int"); only names in the mangled-function form are symbols to decode.
  if (!name || std::strncmp(name, "_Z", 2) != 0) return nullptr;
  int status = 0;
  char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !text) {
    std::free(text);
    return nullptr;
  }
  if (style == DEMANGLE_JAVA) {
    // Java names separate their parts with '.' instead of "::".
    char *out = text;
    for (const char *in = text; *in;) {
      if (in[0] == ':' && in[1] == ':') {
        *out++ = '.';
        in += 2;
      } else {
        *out++ = *in++;
      }
    }
    *out = '\0';
  }
  return text;
}

#pragma once
// The symbol demangler: turns mangled C++ (and Java) names into readable
// form for messages, listings and version-script patterns.

enum demangle_style : int {
  DEMANGLE_CXX = 1,  // C++, with parameter lists and qualifiers
  DEMANGLE_JAVA = 2, // Java: '.' between names
};

// A new malloc'd readable name, or null when `name` is not mangled in that
// style. The caller frees the result.
char *demangle_symbol(const char *name, demangle_style style);

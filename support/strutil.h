#pragma once
// Small string services.

// The system's text for `error_number`, or "undocumented error #N".
const char *system_error_text(int error_number);

// Concatenates the strings up to the first nullptr into a malloc_or_die
// block: join_strings("a", "b", nullptr).
char *join_strings(const char *first, ...);

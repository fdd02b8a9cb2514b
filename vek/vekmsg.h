#pragma once
// The diagnostics formatter: every user-visible text of the front end and
// every message that the object layer sends through the callback table.
//
// Format strings use the program's own %-codes, not printf's:
//   %%  "%"                          %P  program name
//   %F  the program ends with status 1 after the message
//   %X  the link fails at its end (link_ok = 0)
//   %E  the object layer's message for its current error code
//   %B  file handle (kest *) or null   %A  section (kest_section *)
//   %I  input statement (input_statement *)
//   %R  relocation (kest_reloc_entry *)
//   %C, %D, %G  source position: three arguments, file, section, offset
//   %S  the current script position (no argument)
//   %T  symbol name, demangled when demangling is on
//   %s  string   %p  pointer
//   %d, %ld  signed decimal   %u, %lu  unsigned decimal
//   %v  address in hex   %V  8 hex digits   %W  "0x" + hex, 10 columns
// Integer codes accept any integer type (the value is taken as given, so a
// uint32_t passed to %ld or an int64_t passed to %d print correctly).
//
// Callers look their format up in the message catalogue first
// (vek_text(...), support/msgcat.h):
//   report_error(vek_text("%X%C: undefined reference to `%T'\n"), file, sec, off, name);

#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "support/msgcat.h"

struct kest;
struct kest_section;
struct kest_reloc_entry;
struct input_statement;

// One argument of a message, tagged with its type.
struct msg_arg {
  enum kind_t : uint8_t {
    NONE,     // no argument (end of list)
    SIGNED,   // any signed integer type
    UNSIGNED, // any unsigned integer type, bool
    STRING,   // const char *
    NULLPTR,  // a literal nullptr (a null file, string or name)
    POINTER,  // any other pointer (%p)
    FILE,     // const kest *
    SECTION,  // const kest_section *
    RELOC,    // const kest_reloc_entry *
    INPUT,    // const input_statement *
  };
  kind_t kind = NONE;
  uint8_t width = 0; // size in bytes of an integer argument
  union {
    int64_t s;
    uint64_t u;
    const char *str;
    const void *ptr;
    const kest *file;
    const kest_section *section;
    const kest_reloc_entry *reloc;
    const input_statement *input;
  };

  constexpr msg_arg() : u(0) {}
  template <std::integral T> constexpr msg_arg(T value) : width(sizeof(T)) {
    if constexpr (std::is_signed_v<T>) {
      kind = SIGNED;
      s = value;
    } else {
      kind = UNSIGNED;
      u = value;
    }
  }
  template <typename T>
  requires std::is_enum_v<T>
  constexpr msg_arg(T value) : msg_arg(static_cast<std::underlying_type_t<T>>(value)) {}
  constexpr msg_arg(const char *value) : kind(STRING), str(value) {}
  constexpr msg_arg(std::nullptr_t) : kind(NULLPTR), ptr(nullptr) {}
  constexpr msg_arg(const kest *value) : kind(FILE), file(value) {}
  constexpr msg_arg(const kest_section *value) : kind(SECTION), section(value) {}
  constexpr msg_arg(const kest_reloc_entry *value) : kind(RELOC), reloc(value) {}
  constexpr msg_arg(const input_statement *value) : kind(INPUT), input(value) {}
  template <typename T> constexpr msg_arg(const T *value) : kind(POINTER), ptr(value) {}
};

struct msg_arg_list {
  const msg_arg *args;
  size_t count;
};

// The formatter. `warning_aware` (the error channel): under
// --fatal-warnings every message fails the link. A %F in `format` ends the
// program through exit_with_hooks(1) once the message is printed. A code
// whose argument is missing or of the wrong type prints "%<code>?" and
// consumes the argument.
void format_message(FILE *stream, const char *format, msg_arg_list args, bool warning_aware);

// The same for C variadic callers: the arguments are read by the codes'
// types (%d int, %u unsigned, %ld long, %lu unsigned long, %v/%V/%W a
// 32-bit address, %s/%T const char *, %p void *, %B kest *,
// %A kest_section *, %I input_statement *, %R kest_reloc_entry *,
// %C/%D/%G kest *, kest_section *, 32-bit offset).
void vformat_message(FILE *stream, const char *format, va_list args, bool warning_aware);

namespace vekmsg_detail {
template <typename... Args>
void emit(FILE *stream, const char *format, bool warning_aware, const Args &...args) {
  const msg_arg list[sizeof...(Args) + 1] = {msg_arg(args)...};
  format_message(stream, format, msg_arg_list{list, sizeof...(Args)}, warning_aware);
}
FILE *map_stream();
} // namespace vekmsg_detail

// The error channel (standard error, warning-aware).
template <typename... Args> void report_error(const char *format, const Args &...args) {
  vekmsg_detail::emit(stderr, format, true, args...);
}
// The info channel (standard output).
template <typename... Args> void report_info(const char *format, const Args &...args) {
  vekmsg_detail::emit(stdout, format, false, args...);
}
// The map channel: config.map_stream, nothing when there is no map.
template <typename... Args> void report_map(const char *format, const Args &...args) {
  if (FILE *map = vekmsg_detail::map_stream()) vekmsg_detail::emit(map, format, false, args...);
}
// Any stream.
template <typename... Args>
void report_to_stream(FILE *stream, const char *format, const Args &...args) {
  vekmsg_detail::emit(stream, format, false, args...);
}

// C variadic forms of the three channels, for the link callback table's
// error, info and map slots.
void report_error_va(const char *format, ...);
void report_info_va(const char *format, ...);
void report_map_va(const char *format, ...);

// One '\n' or one ' ' to the map stream (nothing without a map).
void map_newline();
void map_space();

// Front-end consistency failures. `source` names the unit ("vek/veklang").
// internal_abort prints where, then "please report this bug", and ends
// through the exit hook; internal_assert_failed prints
// "internal error <source> <line>" and ends the same way.
[[noreturn]] void internal_abort(const char *source, int line, const char *function);
[[noreturn]] void internal_assert_failed(const char *source, int line);

// Forgets the last "In function" heading printed by %C.
void forget_last_function();

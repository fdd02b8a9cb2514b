// The diagnostics formatter.

#include "vek/vekmsg.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "support/demangle.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

namespace {

// The "In function" heading last printed by %C: consecutive messages about
// one function print it once.
struct last_function_memory {
  // Compared by address and serial but not dereferenced, since the handle may already be gone when
  // the next message arrives.
  const kest *file = nullptr;
  uint32_t serial = 0; // tells a new handle at a recycled address apart
  // Both strings are private copies made by remember() and released by forget(). A null source
  // means the heading was recorded without a source name.
  char *source = nullptr;
  char *function = nullptr;
};
// Shared by all formatters in the process, so a heading printed for one message suppresses its
// repeat in the next.
last_function_memory last_function;

// Frees the copies before the struct is reset to nulls, so a second call in a row does nothing.
// Afterwards same_as_last() answers false and the next %C prints its heading again.
void forget() {
  std::free(last_function.source);
  std::free(last_function.function);
  last_function = {};
}

// A source unknown now (null) matches whatever was remembered, while a known source must equal the
// remembered one. `function` must not be null because strcmp reads it; source_position checks that
// before calling.
bool same_as_last(const kest *file, const char *source, const char *function) {
  if (!last_function.function || last_function.file != file || last_function.serial != file->serial)
    return false;
  if (source && (!last_function.source || std::strcmp(source, last_function.source) != 0))
    return false;
  return std::strcmp(function, last_function.function) == 0;
}

// The arguments must not point into last_function, because forget() releases the old copies before
// the new ones are made.
void remember(const kest *file, const char *source, const char *function) {
  forget();
  last_function.file = file;
  last_function.serial = file->serial;
  last_function.source = source ? strdup_or_die(source) : nullptr;
  last_function.function = strdup_or_die(function);
}

const char *program_name() {
  return config.program_name ? config.program_name : "vek";
}

// The arguments of one message, taken in order.
class arg_cursor {
public:
  explicit arg_cursor(msg_arg_list list) : list_(list) {}
  // Answers null once the list is used up, so a format with more codes than arguments prints "?"
  // marks instead of reading past the array.
  const msg_arg *take() { return next_ < list_.count ? &list_.args[next_++] : nullptr; }

private:
  // Holds a pointer and a count; the array belongs to the caller, which must keep it alive until
  // run() returns.
  msg_arg_list list_;
  size_t next_ = 0;
};

// Accepts null, so the result of take() can be passed unchecked. The integer members of the union
// may be read once this answers true.
bool is_integer(const msg_arg *a) {
  return a && (a->kind == msg_arg::SIGNED || a->kind == msg_arg::UNSIGNED);
}

// An integer argument as the unsigned value of its own width (so an int of
// -1 given to %u prints as 4294967295, as the unsigned int it converts to).
uint64_t as_unsigned(const msg_arg *a) {
  // Eight-byte values leave here because shifting a 64-bit one by 64 bits is undefined.
  if (a->kind == msg_arg::UNSIGNED || a->width >= 8) return a->u;
  // A two-byte -1 is stored sign-extended; the mask (1 << 16) - 1 cuts it back to 0xffff.
  return static_cast<uint64_t>(a->s) & ((uint64_t{1} << (8 * a->width)) - 1);
}

// One formatter prints one message. source_position prints its parts through report_to_stream,
// which builds a fresh formatter with its own argument list, so the outer cursor keeps its place.
class formatter {
public:
  formatter(FILE *stream, msg_arg_list args) : out_(stream), args_(args) {}

  // Prints the message; answers whether it carried %F.
  bool run(const char *format);

private:
  void put(char c) { std::fputc(c, out_); }
  void puts(const char *s) { std::fputs(s, out_); }
  void bad_argument(char code) {
    put('%');
    put(code);
    put('?');
  }

  void integer(char code, bool is_long);
  void address(char code);
  void file_name(const msg_arg *a);
  void section_name(const msg_arg *a);
  void input_name(const input_statement *input);
  void reloc_text(const kest_reloc_entry *reloc);
  void symbol_name(const char *name);
  void script_position();
  void source_position(char code);

  FILE *out_;
  arg_cursor args_;
  // Set by %F and acted on by format_message after run() returns, so text that follows %F in the
  // format is still printed.
  bool fatal_ = false;
};

// Walks the format once. Each case leaves p on the last character of its code, because the loop's
// ++p steps past it.
bool formatter::run(const char *format) {
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    char code = *++p;
    // A lone '%' at the end prints as itself. Leaving the loop here keeps ++p from stepping beyond
    // the terminating null.
    if (!code) {
      put('%');
      break;
    }
    switch (code) {
    case '%':
      put('%');
      break;
    case 'X':
      config.link_ok = 0;
      break;
    case 'F':
      fatal_ = true;
      break;
    case 'P':
      puts(program_name());
      break;
    case 'E':
      puts(kest_error_message(kest_get_error()));
      break;
    case 'S':
      script_position();
      break;
    case 'd':
    case 'u':
      integer(code, false);
      break;
    case 'l':
      // p stands on 'l', so p[1] is at worst the terminating null. The second character is
      // consumed only when it completes a long code.
      if (p[1] == 'd' || p[1] == 'u') {
        integer(*++p, true);
      } else {
        // Not a long code: "%l" stands, and the next character is read as
        // ordinary text (or ends the message).
        puts("%l");
      }
      break;
    case 'v':
    case 'V':
    case 'W':
      address(code);
      break;
    case 's': {
      const msg_arg *a = args_.take();
      if (a && a->kind == msg_arg::STRING)
        puts(a->str ? a->str : "(null)");
      else if (a && a->kind == msg_arg::NULLPTR)
        puts("(null)");
      else
        bad_argument(code);
      break;
    }
    case 'p': {
      // The pointer members share the union's storage, so ptr yields the address whichever pointer
      // type was passed; integers are refused.
      const msg_arg *a = args_.take();
      if (a && !is_integer(a))
        std::fprintf(out_, "%p", a->ptr);
      else
        bad_argument(code);
      break;
    }
    case 'T': {
      const msg_arg *a = args_.take();
      if (a && a->kind == msg_arg::STRING)
        symbol_name(a->str);
      else if (a && a->kind == msg_arg::NULLPTR)
        symbol_name(nullptr);
      else
        bad_argument(code);
      break;
    }
    case 'B':
      file_name(args_.take());
      break;
    case 'A':
      section_name(args_.take());
      break;
    case 'I': {
      const msg_arg *a = args_.take();
      if (a && a->kind == msg_arg::INPUT && a->input)
        input_name(a->input);
      else
        bad_argument(code);
      break;
    }
    case 'R': {
      const msg_arg *a = args_.take();
      if (a && a->kind == msg_arg::RELOC && a->reloc)
        reloc_text(a->reloc);
      else
        bad_argument(code);
      break;
    }
    case 'C':
    case 'D':
    case 'G':
      source_position(code);
      break;
    default:
      put('%');
      put(code);
      break;
    }
  }
  return fatal_;
}

// The value's width comes from the argument's own tag, so %d and %ld print the same digits.
// is_long matters only for the text shown when the argument does not fit.
void formatter::integer(char code, bool is_long) {
  const msg_arg *a = args_.take();
  if (!is_integer(a)) {
    puts(is_long ? "%l" : "%");
    put(code);
    put('?');
    return;
  }
  // %d of an unsigned argument prints its full value: a uint32_t of 4294967295 stays that and does
  // not become -1.
  if (code == 'd' && a->kind == msg_arg::SIGNED)
    std::fprintf(out_, "%" PRId64, a->s);
  else
    std::fprintf(out_, "%" PRIu64, code == 'd' ? a->u : as_unsigned(a));
}

// as_unsigned trims sign extension first, so an int of -1 given to %v prints ffffffff and not
// sixteen digits.
void formatter::address(char code) {
  const msg_arg *a = args_.take();
  if (!is_integer(a)) return bad_argument(code);
  uint64_t value = as_unsigned(a);
  switch (code) {
  case 'v':
    std::fprintf(out_, "%" PRIx64, value);
    break;
  case 'V':
    std::fprintf(out_, "%08" PRIx64, value);
    break;
  default: {
    // "0x" and the digits, the digits right-aligned in 8 columns.
    char digits[24];
    // For 0x1234 n is 4, so four blanks precede "0x1234" and the field is ten columns wide. Longer
    // values than eight digits get no blanks and widen the field.
    int n = std::snprintf(digits, sizeof digits, "%" PRIx64, value);
    for (int i = n; i < 8; ++i)
      put(' ');
    puts("0x");
    puts(digits);
    break;
  }
  }
}

// A member b.o of liba.a prints as "liba.a(b.o)". A null file stands for something the linker made
// itself and prints as "<program> generated".
void formatter::file_name(const msg_arg *a) {
  if (!a || (a->kind != msg_arg::FILE && a->kind != msg_arg::NULLPTR)) return bad_argument('B');
  const kest *file = a->kind == msg_arg::FILE ? a->file : nullptr;
  if (!file)
    std::fprintf(out_, "%s generated", program_name());
  else if (file->containing_archive)
    std::fprintf(out_, "%s(%s)", file->containing_archive->file_name, file->file_name);
  else
    puts(file->file_name);
}

void formatter::section_name(const msg_arg *a) {
  if (!a || (a->kind != msg_arg::SECTION && a->kind != msg_arg::NULLPTR)) return bad_argument('A');
  const kest_section *section = a->kind == msg_arg::SECTION ? a->section : nullptr;
  if (!section) return puts("(null)");
  puts(section->name);
  // A member of a section group is named with its group, so that the
  // copies of one function in several COMDAT groups can be told apart.
  const kest *owner = section->owner;
  if (owner && owner->target && owner->target->family == FAMILY_ELF &&
      !(section->flags & SF_GROUP)) {
    // A section .text in group foo prints as ".text[foo]". Sections outside a group fail the next
    // test and keep the bare name.
    const elf_section_data *data = elf_section_data_of(section);
    if (data && data->next_in_group && data->group_name)
      std::fprintf(out_, "[%s]", data->group_name);
  }
}

// A member b.o of liba.a prints as "(liba.a)b.o". Otherwise the display name comes first, and the
// file name follows in parentheses when it differs. The handle may be null here.
void formatter::input_name(const input_statement *input) {
  const kest *file = input->handle;
  bool member = file && file->containing_archive;
  const char *local = input->display_name ? input->display_name : input->file_name;
  if (member) std::fprintf(out_, "(%s)", file->containing_archive->file_name);
  puts(local ? local : "(null)");
  if (!member && input->file_name && local && std::strcmp(input->file_name, local) != 0)
    std::fprintf(out_, " (%s)", input->file_name);
}

// symbol_ref points to a symbol pointer, and either level may be null. The symbol name is printed
// raw, without the demangling that %T applies.
void formatter::reloc_text(const kest_reloc_entry *reloc) {
  const kest_symbol *symbol = reloc->symbol_ref ? *reloc->symbol_ref : nullptr;
  const char *name = symbol && symbol->name ? symbol->name : "*unknown*";
  const char *type = reloc->howto && reloc->howto->name ? reloc->howto->name : "*unknown*";
  std::fprintf(out_, "%s+0x%" PRIx32 " (type %s)", name, reloc->addend, type);
}

void formatter::symbol_name(const char *name) {
  if (!name || !*name) return puts(vek_text("no symbol"));
  if (config.demangle_names) {
    // A null result means the name could not be demangled, and the raw name is printed below. A
    // non-null result is owned here and must be freed.
    if (char *demangled = kest_demangle(link_info.output_file, name, DEMANGLE_CXX)) {
      puts(demangled);
      std::free(demangled);
      return;
    }
  }
  puts(name);
}

void formatter::script_position() {
  if (config.parsing_defsym)
    std::fprintf(out_, "--defsym %s", config.lex_string ? config.lex_string : "");
  else if (script_file_name)
    std::fprintf(out_, "%s:%u", script_file_name, script_line);
  else
    std::fprintf(out_, vek_text("built in linker script:%u"), script_line);
}

// Prints where in the source an offset lies. If no line information is found, it falls back to
// "file:(section+0xoffset)".
void formatter::source_position(char code) {
  // All three arguments are taken before any is checked, so a bad one does not shift the arguments
  // of later codes.
  const msg_arg *file_arg = args_.take();
  const msg_arg *section_arg = args_.take();
  const msg_arg *offset_arg = args_.take();
  bool file_ok =
      file_arg && (file_arg->kind == msg_arg::FILE || file_arg->kind == msg_arg::NULLPTR);
  bool section_ok = section_arg && (section_arg->kind == msg_arg::SECTION ||
                                    section_arg->kind == msg_arg::NULLPTR);
  if (!file_ok || !section_ok || !is_integer(offset_arg)) return bad_argument(code);

  kest *file = const_cast<kest *>(file_arg->kind == msg_arg::FILE ? file_arg->file : nullptr);
  kest_section *section = const_cast<kest_section *>(
      section_arg->kind == msg_arg::SECTION ? section_arg->section : nullptr);
  uint64_t offset = as_unsigned(offset_arg);
  auto plain_position = [&] {
    report_to_stream(out_, "%B:(%A+0x%v)", file, section, offset);
    // The line just printed named its file, so a following %C must print its heading afresh.
    forget();
  };

  if (!file) return plain_position();
  kest_symbol **symbols = kest_cached_symbol_table(file);
  // %F ends the program inside this call; the message goes to the error channel even when out_ is
  // another stream.
  if (!symbols) return report_error(vek_text("%B%F: could not read symbols: %E\n"), file);
  const char *source = nullptr;
  const char *function = nullptr;
  uint32_t line = 0;
  if (!file->target->find_nearest_line ||
      !file->target->find_nearest_line(file, section, symbols, static_cast<uint32_t>(offset),
                                       &source, &function, &line))
    return plain_position();

  if (function && code == 'C') {
    if (!same_as_last(file, source, function)) {
      report_to_stream(out_, vek_text("%B: In function `%T':\n"), file, function);
      remember(file, source, function);
    }
  } else {
    report_to_stream(out_, "%B:", file);
    forget();
  }
  if (source) std::fprintf(out_, "%s:", source);
  if (code == 'G' && function)
    report_to_stream(out_, "%T", function);
  else if (source && line != 0)
    std::fprintf(out_, "%u", line);
  else
    report_to_stream(out_, "(%A+0x%v)", section, offset);
}

// The C type that a code reads from a C variadic argument list.
void collect_c_arguments(const char *format, va_list args, std::vector<msg_arg> &out) {
  // Must consume arguments exactly as run() does, code by code and in the same order. A code added
  // to one and not the other shifts every argument after it.
  for (const char *p = format; *p; ++p) {
    if (*p != '%') continue;
    switch (*++p) {
    case '\0':
      return;
    case 'A':
      out.emplace_back(va_arg(args, const kest_section *));
      break;
    case 'B':
      out.emplace_back(va_arg(args, const kest *));
      break;
    case 'I':
      out.emplace_back(va_arg(args, const input_statement *));
      break;
    case 'R':
      out.emplace_back(va_arg(args, const kest_reloc_entry *));
      break;
    case 'C':
    case 'D':
    case 'G':
      out.emplace_back(va_arg(args, const kest *));
      out.emplace_back(va_arg(args, const kest_section *));
      out.emplace_back(va_arg(args, unsigned));
      break;
    case 'd':
      out.emplace_back(va_arg(args, int));
      break;
    case 'u':
    case 'v':
    case 'V':
    case 'W':
      out.emplace_back(va_arg(args, unsigned));
      break;
    case 'l':
      if (p[1] == 'd') {
        out.emplace_back(va_arg(args, long));
        ++p;
      } else if (p[1] == 'u') {
        out.emplace_back(va_arg(args, unsigned long));
        ++p;
      } else {
        --p; // the character after 'l' is ordinary text
      }
      break;
    case 's':
    case 'T':
      out.emplace_back(va_arg(args, const char *));
      break;
    case 'p':
      out.emplace_back(va_arg(args, const void *));
      break;
    default:
      break;
    }
  }
}

} // namespace

void format_message(FILE *stream, const char *format, msg_arg_list args, bool warning_aware) {
  if (!format) format = "";
  if (warning_aware) std::fflush(stdout); // keep the order of mixed output
  bool fatal = formatter(stream, args).run(format);
  // Cleared before the exit below, so hooks that look at link_ok see the failure.
  if (warning_aware && config.warnings_are_errors) config.link_ok = 0;
  if (fatal) exit_with_hooks(1);
}

void vformat_message(FILE *stream, const char *format, va_list args, bool warning_aware) {
  std::vector<msg_arg> collected;
  va_list copy;
  // Reads from a copy, so the caller's list stays usable and the caller still has to end it.
  va_copy(copy, args);
  if (format) collect_c_arguments(format, copy, collected);
  va_end(copy);
  format_message(stream, format, msg_arg_list{collected.data(), collected.size()}, warning_aware);
}

// Lets the report_map template in the header reach the stream without including the
// configuration's declarations.
FILE *vekmsg_detail::map_stream() {
  return config.map_stream;
}

void report_error_va(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vformat_message(stderr, format, args, true);
  va_end(args);
}

void report_info_va(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vformat_message(stdout, format, args, false);
  va_end(args);
}

void report_map_va(const char *format, ...) {
  // Returning before va_start means there is no list to end on this path.
  if (!config.map_stream) return;
  va_list args;
  va_start(args, format);
  vformat_message(config.map_stream, format, args, false);
  va_end(args);
}

void map_newline() {
  if (config.map_stream) std::fputc('\n', config.map_stream);
}

void map_space() {
  if (config.map_stream) std::fputc(' ', config.map_stream);
}

void internal_abort(const char *source, int line, const char *function) {
  if (function)
    report_error(vek_text("%P: internal error: aborting at %s line %d in %s\n"), source, line,
                 function);
  else
    report_error(vek_text("%P: internal error: aborting at %s line %d\n"), source, line);
  // A separate call, so the location above is printed before %F ends the program.
  report_error(vek_text("%P%F: please report this bug\n"));
  exit_with_hooks(1); // not reached: the message above is fatal
}

void internal_assert_failed(const char *source, int line) {
  report_error(vek_text("%F%P: internal error %s %d\n"), source, line);
  exit_with_hooks(1); // not reached
}

void forget_last_function() {
  forget();
}

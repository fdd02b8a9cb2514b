#pragma once
// Symbol-only stand-in objects: an in-memory relocatable object of an ELF
// target that holds nothing but a list of global symbols and one empty code
// section that its definitions belong to.  The front end makes one for
// every file whose contents something other than the object layer
// understands (the files that plugins claim), so that those symbols take
// part in resolution like any other object's.

#include <cstdint>

#include "kest/kest.h"
#include "kest/linkinfo.h"

// How a stand-in symbol takes part.
enum kest_stub_kind : uint8_t {
  STUB_DEFINED = 0,
  STUB_WEAK_DEFINED = 1,
  STUB_UNDEFINED = 2,
  STUB_WEAK_UNDEFINED = 3,
  STUB_COMMON = 4, // `size` bytes
};

struct kest_stub_symbol {
  const char *name;
  kest_stub_kind kind;
  uint8_t visibility; // STV_* (the low two bits are used)
  uint32_t size;
};

// A readable handle named `file_name` with the target of `template_handle`
// (which must be an ELF target) holding the symbols in order, or none with
// the error code set.  The symbols' names are copied.
kest *kest_make_stub_object(const char *file_name, const kest *template_handle,
                            const kest_stub_symbol *symbols, uint32_t count);

// Before the real objects that replace the stand-ins are added: every
// global entry that a stand-in (`is_stub`) defined or made common loses that
// definition, so that the real definitions that follow take its place with
// their own type and size.  An entry that `keep_reference` names stays
// undefined (something outside the stand-ins needs it); the others are
// forgotten as if never mentioned, and leave the dynamic symbols.
bool kest_forget_stub_definitions(link_context *ctx, bool (*is_stub)(const kest *file),
                                  bool (*keep_reference)(const char *name));

// Whether the output's dynamic symbols will carry the definition of
// `entry` (dynamic already, or exported by --export-dynamic or a dynamic
// list), so that code outside the link may refer to it.
bool kest_entry_is_exported(const link_context *ctx, link_hash_entry *entry);

// Program properties: the NT_GNU_PROPERTY_TYPE_0 notes of ".note.gnu.property"
// sections, in which compilers record what the code of an object needs or
// provides (on x86 the control-flow protection features IBT and SHSTK, and
// the instruction-set levels used). A linked file may claim a property only
// as far as every input's code supports it, so the inputs' notes are merged
// into one: an AND property is the AND over all inputs and absent when one
// of them lacks it, an OR property is the OR over the inputs that have it,
// an OR-AND property is ORed but absent when one input lacks it. Unknown
// properties are dropped, since nothing can be claimed for them.
#ifndef KEST_ELF_PROPERTY_H
#define KEST_ELF_PROPERTY_H

#include <cstdint>

struct kest;
struct kest_section;
struct link_context;

constexpr uint32_t PT_KIV_PROPERTY = 0x6474e553;

// Merges the program-property notes of the link's relocatable ELF inputs:
// their property sections leave the link, and when a property remains a
// linker-made ".note.gnu.property" section in the first ELF input holds
// the merged note, which is returned. Returns none when nothing remains.
kest_section *elf_merge_program_properties(link_context *ctx);

// The name of the program-property section; the output section of this
// name gets a PT_KIV_PROPERTY segment of its own.
constexpr const char *ELF_PROPERTY_SECTION_NAME = ".note.gnu.property";

#endif

// MRI-compatible scripts (-c).  The grammar reads them; the commands that
// shape the layout are recorded here while the script is read and applied
// once every script has been read, the built-in one included, so that they
// adjust the normal layout of the output instead of replacing it:
//
//   SECT name, address    the output section's address (the first for a name counts)
//   ALIGN name, n         the output section's alignment
//   ALIGNMOD name, n      the alignment of each input section in it
//   BASE address          the lowest address: where the text segment starts
//   ORDER names           these output sections follow each other, in this order
//   ALIAS out, in         input sections `in` go to output section `out`
//   ABSOLUTE names        only these output sections take input sections
//   TRUNCATE n            orphan output sections are named by n characters
//   FORMAT name           the output format ("S" is S-records)
#ifndef VEK_MRI_H
#define VEK_MRI_H

#include <cstdint>

struct expr_node;

void mri_section_address(const char *name, expr_node *address);
void mri_align(const char *name, expr_node *alignment);
void mri_alignmod(const char *name, expr_node *alignment);
void mri_base(expr_node *address);
void mri_order(const char *name);
void mri_alias(const char *output_name, const char *input_name);
void mri_absolute(const char *name);
void mri_truncate(uint32_t length);
void mri_format(const char *name);

// Applies what the MRI scripts read so far recorded (nothing when none was
// read), and forgets it: the segment addresses before the built-in script
// is read, the rest after it.
void mri_set_segments();
void mri_finish();
// Drops what was recorded without applying it, for a caller that releases
// the statement arena the records live in.
void mri_forget();

#endif

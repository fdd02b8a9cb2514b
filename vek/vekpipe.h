#pragma once
// The link pipeline: the fixed sequence of phases from creating the output
// handle and loading every input to choosing the entry point.  The driver
// calls run_link_layout once, then write_output (vek/vekwrite.h).

#include <cstdint>

struct input_statement;
struct statement;
struct stmt_list;
struct kest;

// Every phase of the layout, in order.
void run_link_layout();

// Chooses the output format, makes the output handle, its architecture and
// the link hash table.  The file itself is created only once every input
// has been read (open_output_for_writing), so that an input that turns out
// to be the output is never removed before it is read.
void create_output_file(const char *name);

// Creates the output file on disk; fatal when it cannot be created.  Called
// before the final link writes anything; later calls do nothing.
void open_output_for_writing();

// Opens one input and adds its symbols.  `place` is the list that receives
// the statements of an input that turns out to be a linker script (none:
// such an input is fatal).  False when the input could not be loaded.
bool load_symbols(input_statement *input, stmt_list *place);

// The statement walk that loads inputs; `force` rescans loaded archives
// (groups).
void open_inputs(statement *list, bool force);

// Forgets the input scripts read by an earlier link of this process, whose
// statements are gone with its statement tree.
void forget_input_scripts();

// The input statement of a file name, created and loaded if needed (wild
// statements naming a plain file).  None when loading it failed.
input_statement *lookup_input(const char *name);

// Puts a loaded object into the link (file_chain and the link's input
// list).
void add_loaded_file(input_statement *input);

// Refuses (fatally) an input whose file is the output file (same device
// and inode as the output path had when the output was set up), so that the
// output never replaces a file that the link still reads.
void check_input_not_output(kest *input);

// --exclude-libs: archives whose symbols are not exported (a list separated
// by commas or colons; "ALL" names every archive).
void add_exclude_libs(const char *list);

// The output's start address as the entry phase would choose it, for tests:
// parses `text` as a whole number (decimal, 0x hex, leading-0 octal).
bool parse_entry_number(const char *text, uint32_t *value);

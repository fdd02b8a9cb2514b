#pragma once
// Script grammar: reads linker scripts, MRI scripts, version scripts, dynamic
// lists and --defsym expressions from the scanner's current input and calls
// the statement-building, expression and version-script operations in source
// order.  The kind of text is chosen by vek_config.parser_mode, which the
// scanner turns into the first token.

// Parses until the end of the current scanner input.  Every syntax error is
// fatal and names the script position.
void parse_script();

// Set by SORT(CONSTRUCTORS): constructor sets are sorted by priority.
extern bool sort_constructors;

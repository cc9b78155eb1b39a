// The terminal a stream writes to, when it is one: whether it is, and how
// wide it is now (the window may be resized during a run).
#pragma once

#include <cstdio>

namespace vellix::cli {

bool isTerminal(std::FILE* stream);

// The terminal's width in columns, asked of the terminal itself; 0 when the
// stream is not a terminal or the terminal does not say (then COLUMNS from
// the environment, if set, is the answer).
int terminalColumns(std::FILE* stream);

}  // namespace vellix::cli

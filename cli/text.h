// Text at the flasher's edges: names are UTF-8 inside the program, whatever
// the system gives. On Windows the command line, file names and the console
// are UTF-16 and are converted here; elsewhere names are bytes and pass as
// they are.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "flash/text.h"

namespace vellix::cli {

using flash::isUtf8;
using flash::toUtf16;

// The name as the file system takes it: from UTF-8 on Windows, bytes elsewhere.
std::filesystem::path fsPath(const std::string& name);

// Writes all of `text` to `out` and flushes it. On a Windows console the text
// goes out as UTF-16, so that any character shows as itself. False when the
// write failed (errno then says why).
bool writeText(std::FILE* out, std::string_view text);

// Makes `in` read bytes as they are (Windows would otherwise turn CR LF into
// LF and stop at Ctrl-Z); nothing to do elsewhere.
void setBinaryMode(std::FILE* in);
// The stream's C runtime descriptor.
int fileNumber(std::FILE* stream);

// The system's own words for an error code a backend reported: FormatMessage
// on Windows, strerror elsewhere (the Linux backend reports errno values).
std::string systemErrorText(unsigned long code);

#if defined(_WIN32)
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's message for a Windows error code, one line.
std::string systemMessage(unsigned long code);
#endif

}  // namespace vellix::cli

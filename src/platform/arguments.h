#pragma once

// The command line as the program reads it: UTF-8 arguments, and standard output and error
// that write bytes as they are (lines end in LF on every platform).

namespace platform {

// On Windows, replaces argv (which holds the arguments in the ANSI code page, losing any
// character outside it) by the wide command line converted to UTF-8, and puts stdout and stderr
// in binary mode. Elsewhere the arguments already are the bytes given, and nothing changes.
void useUtf8Arguments(int& argc, char**& argv);

}  // namespace platform

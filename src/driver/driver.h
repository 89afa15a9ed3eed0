// Driver: the command line and run sequence, the compressed file's header,
// the coding loop with its model restarts, and the console output.
#pragma once

namespace zem {

// Runs one command line (argv[0] is the program name) and returns the exit
// status: 0 on success, 1 on any failure.
int zem_main(int argc, char** argv);

}  // namespace zem

/*
 * Hands the command line to zem_main, whose result becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return zem::zem_main(argc, argv); }

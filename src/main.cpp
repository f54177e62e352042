/*
 * Program entry point: hands the arguments to kestrune::cli::main and returns its exit status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return kestrune::cli::main(argc, argv); }

// The program's entry: prepares the process, runs the command line and
// returns the exit status.
#pragma once

namespace kestrune::cli {

int main(int argc, char** argv);

}  // namespace kestrune::cli

/*
 * Passes the command line to `run` and returns its result as the exit status.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return olvarn::lib::run(argc, argv); }

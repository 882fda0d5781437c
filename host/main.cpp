/*
 * Entry point that hands the command line to RunProgram and returns its result.
 */
#include "host/ProgramMain.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }

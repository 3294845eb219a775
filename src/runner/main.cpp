/*
 * Hands the command line to the runner's command and returns its exit status.
 */
#include "runner/command.h"

int main(int argc, char** argv) { return ovra::runner::run(argc, argv); }

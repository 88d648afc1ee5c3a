// brisel: drive the running analyser application from a shell, one subcommand per run.
#include "cli/run.h"

int main(int argc, char** argv) { return brisel::cli::main_entry(argc, argv); }

/*
 * Program entry point: passes the arguments to zelno::Main and returns its status.
 */
#include "zelno/commands.h"

int main(int argc, char** argv) { return zelno::Main(argc, argv); }

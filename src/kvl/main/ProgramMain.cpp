// The entry point of every program that defines no main of its own: it runs the program's
// one global service or console-application object. Kept in its own archive (kvl_main), so
// the linker takes it only when the program has no main.
#include "kvl/CProcess.h"

int main(int argc, char** argv, char** envp) { return KVL::RunProgram(argc, argv, envp); }

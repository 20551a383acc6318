// The entry point of every program that defines no main of its own: it runs the program's
// one global service or console-application object. Kept in its own archive (kvl_main), so
// the linker takes it only when the program has no main.
#include "kvl/CProcess.h"
#include "kvl/CService.h"

// Before every other initialiser of the program: a SIGHUP or SIGTERM that comes while it
// starts is held for the service's signal thread (or, in a console program, takes effect
// once the program object is found) instead of ending it half started.
__attribute__((constructor(101))) static void HoldControlSignals() { KVL::BlockControlSignals(); }

int main(int argc, char** argv, char** envp) { return KVL::RunProgram(argc, argv, envp); }

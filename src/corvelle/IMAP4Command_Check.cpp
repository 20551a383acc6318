// CHECK: the mailbox brought up to date, like NOOP.
#include "corvelle/IMAP4Command.h"

void CIMAP4Command_Check::Execute() { Finish("OK CHECK completed"); }

// NOOP: tells the selected mailbox's changes (new mails, expunges, flags of other sessions).
#include "corvelle/IMAP4Command.h"

void CIMAP4Command_Noop::Execute() { Finish("OK NOOP completed"); }

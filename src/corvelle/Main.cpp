// The IMAP4 server program: its one service object, run by the library's entry point.
#include "corvelle/IMAP4Service.h"

CIMAP4Service g_service;

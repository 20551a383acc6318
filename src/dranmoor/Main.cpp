// The SMTP server program: its one service object, run by the library's entry point.
#include "dranmoor/SMTPService.h"

CSMTPService g_service;

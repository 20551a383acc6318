// The syslog receiver program: its one service object, run by the library's entry point.
#include "quarnel/SyslogService.h"

CSyslogService g_service;

// Error lines of the mail library, written through the program's global logger.
#pragma once

void MailLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void MailLogWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

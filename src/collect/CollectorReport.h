// How the collectors say what went wrong: on standard error and in the log, alike.
#pragma once

// "error: <text>" on standard error and the same at error severity in the log.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "warning: <text>" on standard error and the same at warning severity in the log.
void ReportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

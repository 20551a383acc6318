// The error that last kept a mail back, noted by the worker thread delivering it, so that
// the report of a mail given up can tell its sender why.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

class CDeferralReason {
public:
    static void Clear() { Text().clear(); }
    static void Note(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        Text() = text;
    }
    static const std::string& Get() { return Text(); }

private:
    static std::string& Text() {
        thread_local std::string text;
        return text;
    }
};

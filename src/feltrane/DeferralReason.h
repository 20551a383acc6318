// The error that last kept a mail back or refused it for good, noted by the worker thread
// delivering it, so that the report of a mail given up or parked can tell its sender why;
// for a refusal also its enhanced status code.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

class CDeferralReason {
public:
    static void Clear() {
        Text().clear();
        Status().clear();
    }
    // A refusal for good: the reason and its status code ("5.1.1").
    static void Refuse(const char* status, const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        Text() = Formatted(format, args);
        va_end(args);
        Status() = status;
    }
    static void Note(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        va_list args;
        va_start(args, format);
        Text() = Formatted(format, args);
        va_end(args);
    }
    static const std::string& Get() { return Text(); }
    static const std::string& GetStatus() { return Status(); }

private:
    static std::string Formatted(const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        return text;
    }
    static std::string& Text() {
        thread_local std::string text;
        return text;
    }
    static std::string& Status() {
        thread_local std::string status;
        return status;
    }
};

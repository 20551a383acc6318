// Dot-stuffing of mail text sent over SMTP DATA or POP3 RETR/TOP: every line that begins
// with '.' gets a second one, the first line included, and the text ends with the dot line.
#pragma once
#include <cstddef>
#include <string>

#include "common/ByteSink.h"

class CDotStuffer {
public:
    // Appends a piece of the text to out; pieces may split lines (and CR LF) anywhere.
    void Add(const char* data, std::size_t size, std::string& out);
    // Appends the end of the transfer: "." CR LF when the text is empty or ended with a
    // line end, else CR LF "." CR LF, so the dot line always stands on a line of its own.
    void Finish(std::string& out);
    // Whether Add would change the piece (a line in it begins with a dot).
    bool Changes(const char* data, std::size_t size) const;
    // Takes note of a piece passed on without Add, because Changes found nothing to stuff.
    void Passed(const char* data, std::size_t size) {
        if (size > 0) m_bLineStart = data[size - 1] == '\n';
    }

private:
    bool m_bLineStart = true;  // the next byte begins a line
};

// A CDotStuffer in front of out: the pieces put are passed on stuffed.
class CDotStuffingSink : public IByteSink {
public:
    explicit CDotStuffingSink(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // Passes on the end of the transfer (CDotStuffer::Finish).
    void Finish();

private:
    IByteSink& m_out;
    CDotStuffer m_stuffer;
    std::string m_piece;
};

// The whole text stuffed and ended in one call.
std::string DotStuff(const char* data, std::size_t size);

// Lines over the length SMTP carries broken where that changes nothing a MIME reader sees:
// a base64 line anywhere (decoders skip line ends), a quoted-printable line with soft line
// breaks that split no "=XX", a line of a multipart's preamble or epilogue so that no new
// line begins with "-" (none can read as a delimiter line). A line no rule can break goes
// on as it stands, and IsBroken turns false.
#pragma once
#include <cstddef>
#include <string>

#include "common/ByteSink.h"

class CLongLineBreaker : public IByteSink {
public:
    enum class EMode { base64, quotedPrintable, outsideParts };
    CLongLineBreaker(IByteSink& out, EMode mode) : m_out(out), m_mode(mode) {}
    // Text handed in pieces, split anywhere.
    void Put(const char* data, std::size_t size) override;
    // The end of the text: a line still held goes on.
    void Finish();
    // Every long line could be broken.
    bool IsBroken() const { return m_bBroken; }

private:
    // Breaks the held line while what is held is over the limit; ended: it holds its line end.
    void Break(bool ended);
    // Where the held line's text (length bytes) is broken: 0 when nowhere.
    std::size_t BreakAt(std::size_t length) const;

    IByteSink& m_out;
    EMode m_mode;
    std::string m_strLine;    // the current line, held while it may still need a break
    bool m_bPassing = false;  // the rest of the line goes on as it stands
    bool m_bBroken = true;
};

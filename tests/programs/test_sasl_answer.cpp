// The client side of the challenge logins for the end-to-end tests, computed by the mail
// library itself: "cram-md5|cram-sha1 <challenge line> <user> <password>" prints the
// answer line; "ntlm <password> <challenge as 16 hex digits>" prints the NT response in hex.
#include <cstdio>
#include <cstring>

#include "common/Digest.h"
#include "common/Ntlm.h"
#include "common/Sasl.h"
#include "kvl/CConsoleApplication.h"

namespace {

bool ParseHex(const char* text, unsigned char* bytes, unsigned count) {
    if (std::strlen(text) != 2 * count) return false;
    for (unsigned i = 0; i < count; ++i) {
        unsigned value = 0;
        if (std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

class CSaslAnswer : public KVL::CConsoleApplication {
public:
    int Run() override {
        const char* what = m_argc > 1 ? m_argv[1] : "";
        if (m_argc == 5 && (std::strcmp(what, "cram-md5") == 0 || std::strcmp(what, "cram-sha1") == 0)) {
            CramMechanism mechanism = what[5] == 'm' ? CramMechanism::md5 : CramMechanism::sha1;
            std::printf("%s\n", ComputeCramAnswerLine(mechanism, m_argv[2], m_argv[3], m_argv[4]).GetBuffer());
            return 0;
        }
        unsigned char challenge[8];
        if (m_argc == 4 && std::strcmp(what, "ntlm") == 0 && ParseHex(m_argv[3], challenge, sizeof challenge)) {
            unsigned char lm[24], nt[24];
            NtlmComputeResponses(m_argv[2], challenge, lm, nt);
            std::printf("%s\n", DigestToHex(nt, sizeof nt).GetBuffer());
            return 0;
        }
        std::fprintf(stderr, "usage: test_sasl_answer cram-md5|cram-sha1 CHALLENGE USER PASSWORD\n"
                             "       test_sasl_answer ntlm PASSWORD CHALLENGE-HEX\n");
        return 2;
    }
};

CSaslAnswer g_answer;

}  // namespace

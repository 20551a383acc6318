// The spam report: a judged mail rewritten as multipart/report whose first part says (in
// German) why it was judged spam and whose second part carries the mail unchanged.
#pragma once
#include <string>
#include <vector>

class CMail;
namespace KVL {
class CConfigFile;
}

// The marker header of a report; the learner learns the attached mail of such a file.
inline constexpr const char* kSpamResultHeader = "X-Kelvoran-Result";

// Appends text to out in lines of at most 72 characters (broken at the last space, else
// the last tab, else after 72), each ended by CR LF.
void WrapText(const std::string& text, std::string& out);
// Turns report, which starts as a copy of mail with an empty body, into the report mail.
void BuildSpamReport(const CMail& mail, const std::vector<std::string>& reasons, double spam, double ham,
                     const KVL::CConfigFile& config, CMail& report);
// Writes the report over path (a whole new file renamed over the old one). A failure is
// printed on standard output; false then, and the file is as it was.
bool TagSpamMail(const char* path, const CMail& mail, const std::vector<std::string>& reasons, double spam,
                 double ham, const KVL::CConfigFile& config);

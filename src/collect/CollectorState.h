// The names and lines of the collectors' "-k" state files, which live in the working
// folder and hold what the server sent.
#pragma once
#include <string>
#include <vector>

// The suffixes of the "-k" state files of the POP3 and the IMAP4 collector.
inline constexpr const char* kPOP3StateSuffix = ".uidl";
inline constexpr const char* kIMAP4StateSuffix = ".uid";

// "<user>@<server><suffix>" as one file of the working folder: "%", "/", control bytes and
// a leading "." are written as "%XX", so a user "dept/alice" or "../x" stays inside it and
// users "a/b" and "a%2Fb" do not share one. Names without those bytes keep the form they
// always had; one too long for the file system keeps a prefix and a hash of the whole.
// With a port (one other than the protocol's own, 0 for those): "<user>@<server>%:<port>",
// so two servers on one host keep states of their own. With a scope (an IMAP4 mailbox
// other than INBOX) then "%+<scope>", the scope escaped as above ("%", "/" and control
// bytes), so each mailbox of an account has its own state and none names a file outside
// the folder.
std::string StateFileName(const std::string& user, const std::string& server, const char* suffix,
                          const std::string& scope = std::string(), int port = 0);
// The name earlier versions gave that file (a "%" left as it was), to be read where no file
// of the name above exists yet; empty when it is that name, or when it could be the name
// above of another account ("a%2Fb" of earlier versions is "a/b" now): better to collect
// again than to take another account's state.
std::string OldStateFileName(const std::string& user, const std::string& server, const char* suffix);

// A POP3 unique ID as an entry of the state list, whose lines treat "#" as a comment and
// lose outer blanks: "%", "#", blanks and control bytes are written as "%XX". The usual
// IDs (letters, digits, most punctuation) stay as they are.
std::string StateEntry(const std::string& uid);
// The text a state entry stands for ("%XX" read back).
std::string StateEntryText(const std::string& entry);
// The mail file names among names that a state file of the working folder (of any account,
// either collector) names: a run killed after its state counted a mail and before the file
// got its name leaves it for that account's next run to name. A state file that cannot be
// read names them all, so nothing it may count is taken for a leftover.
std::vector<std::string> MailFilesInStates(const std::vector<std::string>& names);

// The names and lines of the collectors' "-k" state files, which live in the working
// folder and hold what the server sent.
#pragma once
#include <string>

// "<user>@<server><suffix>" as one file of the working folder: "/", control bytes and a
// leading "." are written as "%XX", so a user "dept/alice" or "../x" stays inside it.
// Names without those bytes keep the form they always had.
std::string StateFileName(const std::string& user, const std::string& server, const char* suffix);

// A POP3 unique ID as an entry of the state list, whose lines treat "#" as a comment and
// lose outer blanks: "%", "#", blanks and control bytes are written as "%XX". The usual
// IDs (letters, digits, most punctuation) stay as they are.
std::string StateEntry(const std::string& uid);

// The web users and rights file as a table of users with their password form and rights,
// changed only through the operations below and saved line by line.
#pragma once
#include <string>

#include "webadmin/MapEx.h"

class CWebUserTable : public CConfigMap {
public:
    // Loads "$MAILCONFIGDIR/vorq_access" ("vorq_access" in the working folder without the
    // variable); false when it cannot be read. The path is kept for a later Save.
    bool LoadUsers();
    // False when the file exists but could not be read (a save would lose its users).
    bool Exists() const;
    // One change of the file as it is now, under its lock (CStorableMap::Update); only
    // creating a user may start a missing file.
    EUpdate Change(bool mayCreate, const std::function<bool()>& edit);

    // A new user with a salted hash of the password and no rights; false when the user exists.
    bool AddUser(const std::string& user, const std::string& password);
    // The same with a stored form made before (HashWebPassword: slow, so outside a Change).
    bool AddStoredUser(const std::string& user, const std::string& stored);
    bool SetPassword(const std::string& user, const std::string& password);
    // The stored password form (HashWebPassword), keeping the rights.
    bool GetStoredPassword(const std::string& user, std::string& stored) const;
    bool SetStoredPassword(const std::string& user, const std::string& stored);
    bool RemoveUser(const std::string& user);
    // The rights in file order, split at ",", ";", blank and tab.
    bool GetRights(const std::string& user, CStringListEx& rights) const;
    // Stores the rights joined with "," and keeps the password part.
    bool SetRights(const std::string& user, const CStringListEx& rights);

private:
    std::string m_strPath;
};

// Whether password logs user in; stored gets the stored form the session binds. An entry
// in the old encoded form is rehashed to the salted form on success. Every answer costs
// one key derivation, for a known user as for an unknown one.
bool CheckWebLogin(const std::string& user, const std::string& password, std::string& stored);

// A web user name the rights file and the cookie carry unchanged: 1 to 64 printable ASCII
// bytes without blanks, ':', '#', '/', ',', ';', '=', '"', '\'.
bool IsValidWebUserName(const std::string& name);
// A right: "*" or a domain pattern of letters, digits, '-', '.', '*' and '?' (at most 253).
bool IsValidRight(const std::string& right);
// A domain name: labels of 1 to 63 letters, digits and inner hyphens between single dots,
// at most 253 bytes in all.
bool IsValidDomainName(const std::string& name);

// Reading and saving the store's state files ("config", "flags") without ever writing a
// file over one that could not be read.
#pragma once
#include "kvl/CStorableContainer.h"

// The account config key that holds the highest UIDVALIDITY handed out.
inline constexpr const char* kUIDValidityHighKey = "UIDValidity.High";

// Loads path into file: true when it was read, or when there is no such file (file then
// starts empty with path as its own); false (logged) when a file is there but cannot be
// read, so that the caller never saves defaults over it; errno then holds the reason.
template <class Storable>
bool LoadStateFile(Storable& file, const char* path);
// Saves file to path; false (logged, the reason in errno) on failure.
template <class Storable>
bool SaveStateFile(Storable& file, const char* path);

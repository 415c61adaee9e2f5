#pragma once
// The private user registry of a preview run: a hive file in the preview
// folder stands in for HKEY_CURRENT_USER for the rest of the process, so that
// screenshots never read or change the user's real settings.
#include <string>

// Loads `hiveFile` (a Windows path; created when missing) as an application
// hive, marks it, redirects HKEY_CURRENT_USER to it and copies the user's two
// theme values into it. On false `error` holds what failed.
bool loadPrivatePreviewHive(const std::u16string& hiveFile, std::string& error);

#pragma once
// The account's secrets in the credential store (generic credentials, kept
// per machine): the session token under "Sonvari/account" and the remembered
// passwords under "Sonvari/password/<e-mail in lower case>". Sign-in writes
// them and sign-out removes the token; the rating and feedback clients send
// the token as a bearer token. Nothing here logs a secret.
#include <QString>

// Writes (creates or replaces) a generic credential whose blob is the
// secret's UTF-8 bytes; true when the store took it.
bool writeCredential(const QString& target, const QString& userName, const QString& secret);
// The blob of a generic credential as UTF-8 text, empty when there is none or
// the store cannot be read.
QString readCredential(const QString& target);
// Removes a generic credential; a missing one counts as removed.
bool deleteCredential(const QString& target);

// "Sonvari/password/" followed by the e-mail, trimmed and in lower case, so
// that two spellings of one address share an entry.
QString passwordCredentialTarget(const QString& email);

// The session token under "Sonvari/account", with the account's e-mail as
// the user name.
bool writeAccountToken(const QString& email, const QString& token);
// The token as text, empty when nobody is signed in or the store cannot be read.
QString readAccountToken();
bool deleteAccountToken();

/*
 * Wraps the Windows credential store's generic credentials: writing, reading and deleting by
 * target name, plus the account token's fixed target and the per-address password targets built on
 * them.
 */
#include "online/account_token.h"

#include <QByteArray>

#include "platform/credentials.h"
#include "platform/kernel.h"

namespace {

const QString kAccountTarget = QStringLiteral("Sonvari/account");

// The wide text the credential calls take; the QString keeps it alive.
LPWSTR wide(const QString& text) { return const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(text.utf16())); }

}  // namespace

bool writeCredential(const QString& target, const QString& userName, const QString& secret) {
    QByteArray blob = secret.toUtf8();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = wide(target);
    credential.UserName = wide(userName);
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    // CRED_PERSIST_LOCAL_MACHINE keeps the credential for this user across logons on this machine.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0) != FALSE;
    // The copy of the secret does not linger in freed memory.
    blob.fill('\0');
    return written;
}

QString readCredential(const QString& target) {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(reinterpret_cast<LPCWSTR>(target.utf16()), CRED_TYPE_GENERIC, 0, &credential) || !credential)
        return QString();
    // The blob is copied into the QString before CredFree releases the store's buffer.
    const QString secret = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                             static_cast<qsizetype>(credential->CredentialBlobSize));
    CredFree(credential);
    return secret;
}

bool deleteCredential(const QString& target) {
    if (CredDeleteW(reinterpret_cast<LPCWSTR>(target.utf16()), CRED_TYPE_GENERIC, 0)) return true;
    // Any other failure, such as access denied, returns false.
    return GetLastError() == ERROR_NOT_FOUND;
}

QString passwordCredentialTarget(const QString& email) {
    return QStringLiteral("Sonvari/password/") + email.trimmed().toLower();
}

bool writeAccountToken(const QString& email, const QString& token) {
    return writeCredential(kAccountTarget, email, token);
}

QString readAccountToken() { return readCredential(kAccountTarget); }

bool deleteAccountToken() { return deleteCredential(kAccountTarget); }

#include "online/account_token.h"

#include "platform/credentials.h"

QString readAccountToken() {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(u"Sonvari/account", CRED_TYPE_GENERIC, 0, &credential) || !credential) return QString();
    const QString token = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                            static_cast<qsizetype>(credential->CredentialBlobSize));
    CredFree(credential);
    return token;
}

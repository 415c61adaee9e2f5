#pragma once
// Who signed a program file, as Windows' trust check tells it: the name on
// the signing certificate when the signature checks out.
#include <QString>

struct CodeSignature {
    long trustCode = 0;  // WinVerifyTrust's answer: 0 when the signature checks out
    QString signer;      // empty unless trustCode is 0 and a signer is named
};

CodeSignature verifyCodeSignature(const QString& path);

// The file may run: its signature checks out and names `expectedSigner`
// exactly (an empty expectation accepts nobody). Otherwise `why` says why not.
bool signedBy(const QString& path, const QString& expectedSigner, QString* why);

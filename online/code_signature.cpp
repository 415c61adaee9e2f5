/*
 * Checks a file's embedded signature through the Windows trust provider. The check shows no UI and
 * tests revocation along the whole certificate chain. When it passes, it reads the display name of
 * the first signer's signing certificate. verifyCodeSignature opens the verification state, reads
 * the name from it and then closes that state. signedBy accepts a file only when the check passes
 * and the name equals the expected one exactly; otherwise it writes a reason ready for the log.
 */
#include "online/code_signature.h"

#include <QDir>

#include "platform/wintrust.h"

namespace {

// A name from a signature goes into a log line: one line, no control characters.
QString printable(QString text) {
    // Each control character and each Unicode line or paragraph separator becomes a space, so the
    // text keeps its length.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    return text;
}

}  // namespace

CodeSignature verifyCodeSignature(const QString& path) {
    const std::u16string file = QDir::toNativeSeparators(path).toStdU16String();
    // fileInfo points into the buffer of `file`, so `file` must stay alive through both
    // WinVerifyTrust calls below.
    WINTRUST_FILE_INFO fileInfo{sizeof(WINTRUST_FILE_INFO), file.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // VERIFY keeps the provider's state in data.hWVTStateData; the signer lookup below reads it
    // and the CLOSE call releases it.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    CodeSignature out;
    out.trustCode = WinVerifyTrust(nullptr, &action, &data);
    if (out.trustCode == 0) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        // Signer 0 and certificate 0 of its chain are the first signer and its own signing
        // certificate. A null at any step leaves signer empty while trustCode stays 0.
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert && cert->pCert) {
            char16_t name[512];
            // The returned count includes the terminating null, so 1 means no name and n - 1 is
            // the name's length. A longer name is cut to fit the 512 units.
            const DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
            if (n > 1) out.signer = QString::fromUtf16(name, static_cast<qsizetype>(n - 1));
        }
    }
    // Runs whatever the verify step returned, so the state it opened is released on failure too.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return out;
}

bool signedBy(const QString& path, const QString& expectedSigner, QString* why) {
    const CodeSignature signature = verifyCodeSignature(path);
    if (signature.trustCode != 0) {
        if (why)
            *why = QStringLiteral("signature check failed code=0x%1")
                       .arg(static_cast<quint32>(signature.trustCode), 8, 16, QLatin1Char('0'));
        return false;
    }
    // An empty signer stands for a name that could not be read, so an empty expectation must not
    // match it.
    if (expectedSigner.isEmpty() || signature.signer != expectedSigner) {
        if (why) *why = QStringLiteral("signed by \"%1\", expected \"%2\"").arg(printable(signature.signer), printable(expectedSigner));
        return false;
    }
    return true;
}

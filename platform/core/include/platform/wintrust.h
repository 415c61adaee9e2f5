#pragma once
// Code signatures of the simulated PC: WinVerifyTrust and the helpers that
// name a file's signer.
//
// There are no certificates here. The host keeps which file contents are
// signed by whom (by SHA-256 of the content, `sonvari-host sign FILE SIGNER`),
// and WinVerifyTrust answers from that record with Windows' codes: 0 for a
// signed file, TRUST_E_NOSIGNATURE for an unsigned one, TRUST_E_BAD_DIGEST
// when the content changed after it was recorded as signed under its path,
// CRYPT_E_FILE_ERROR when the file cannot be read. A fault switch
// "wintrust.verify" makes the next checks fail with its code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/guid.h"
#include "platform/wintypes.h"

using HANDLE = void*;
struct HWND__;
using HWND = HWND__*;

constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
constexpr LONG CRYPT_E_FILE_ERROR = static_cast<LONG>(0x80092003u);

// WINTRUST_ACTION_GENERIC_VERIFY_V2
constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2{
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;
constexpr DWORD WTD_SAFER_FLAG = 0x100;

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    void* pPolicyCallbackData;
    void* pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPCWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

// The signer chain as far as the program looks at it: provider data, its first
// signer and that signer's certificate. Opaque but for the certificate context.
struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct CRYPT_PROVIDER_DATA;
struct CRYPT_PROVIDER_SGNR;
struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
};

constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

// 0 when the file is signed; a trust error otherwise. With
// WTD_STATEACTION_VERIFY the state handle stays open for the helpers below
// until a call with WTD_STATEACTION_CLOSE.
LONG WinVerifyTrust(HWND hwnd, GUID* action, void* data);
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex);
// The certificate's subject name; returns the characters written with the
// terminator (or needed, when `name` is null), 1 for none.
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD size);

namespace sv::host {

// The SHA-256 of a file's content as lower-case hex, or nullopt when it cannot
// be read.
std::optional<std::string> fileSha256(const std::filesystem::path& file);
// Records the file's current content as signed by `signer` (false when the
// file cannot be read).
bool signFile(const std::filesystem::path& file, std::string_view signer);
// The signer recorded for the file's current content.
std::optional<std::string> signerOf(const std::filesystem::path& file);

}  // namespace sv::host

#pragma once
// The credential store of the simulated PC (Windows' Credential Manager):
// generic credentials by target name, kept for the user in the host root in a
// file only its owner can read. Secrets never appear in a log or in the
// control tool's output.
//
// Results as on Windows: the calls return TRUE or FALSE and leave the reason
// in the thread's last error (ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER,
// ERROR_INVALID_FLAGS, ...).
//
// Fault points: "credentials.write", "credentials.read", "credentials.delete",
// "credentials.enumerate".
#include "platform/wintypes.h"

constexpr DWORD CRED_TYPE_GENERIC = 1;
constexpr DWORD CRED_TYPE_DOMAIN_PASSWORD = 2;
constexpr DWORD CRED_TYPE_DOMAIN_CERTIFICATE = 3;
constexpr DWORD CRED_TYPE_DOMAIN_VISIBLE_PASSWORD = 4;
constexpr DWORD CRED_TYPE_GENERIC_CERTIFICATE = 5;
constexpr DWORD CRED_TYPE_DOMAIN_EXTENDED = 6;

constexpr DWORD CRED_PERSIST_NONE = 0;
constexpr DWORD CRED_PERSIST_SESSION = 1;
constexpr DWORD CRED_PERSIST_LOCAL_MACHINE = 2;
constexpr DWORD CRED_PERSIST_ENTERPRISE = 3;

constexpr DWORD CRED_PRESERVE_CREDENTIAL_BLOB = 0x1;
constexpr DWORD CRED_ENUMERATE_ALL_CREDENTIALS = 0x1;

constexpr DWORD CRED_MAX_CREDENTIAL_BLOB_SIZE = 5 * 512;
constexpr DWORD CRED_MAX_STRING_LENGTH = 256;
constexpr DWORD CRED_MAX_USERNAME_LENGTH = 256 + 1 + 256;
constexpr DWORD CRED_MAX_GENERIC_TARGET_NAME_LENGTH = 32767;
constexpr DWORD CRED_MAX_ATTRIBUTES = 64;
constexpr DWORD CRED_MAX_VALUE_SIZE = 256;

struct CREDENTIAL_ATTRIBUTEW {
    LPWSTR Keyword;
    DWORD Flags;
    DWORD ValueSize;
    BYTE* Value;
};
using PCREDENTIAL_ATTRIBUTEW = CREDENTIAL_ATTRIBUTEW*;

struct CREDENTIALW {
    DWORD Flags;
    DWORD Type;
    LPWSTR TargetName;
    LPWSTR Comment;
    FILETIME LastWritten;
    DWORD CredentialBlobSize;
    BYTE* CredentialBlob;
    DWORD Persist;
    DWORD AttributeCount;
    PCREDENTIAL_ATTRIBUTEW Attributes;
    LPWSTR TargetAlias;
    LPWSTR UserName;
};
using PCREDENTIALW = CREDENTIALW*;
using PCCREDENTIALW = const CREDENTIALW*;

// Creates or replaces the credential of the same target name and type.
BOOL CredWriteW(PCCREDENTIALW credential, DWORD flags);
// One block per credential, released with CredFree.
BOOL CredReadW(LPCWSTR targetName, DWORD type, DWORD flags, PCREDENTIALW* credential);
BOOL CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags);
// `filter`: null for all, or a target name that may end in '*'. The array and
// its records are one block, released with one CredFree.
BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, PCREDENTIALW** credentials);
void CredFree(void* buffer);

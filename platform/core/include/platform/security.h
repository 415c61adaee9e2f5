#pragma once
// Access tokens, security identifiers, access lists and security descriptors.
// The records keep Windows' binary forms, so sizes computed as on Windows fit.
// On the host, objects created with such a descriptor are owner-only.
#include <cstdint>

#include "platform/kernel.h"

using PSID = void*;
using ACCESS_MASK = DWORD;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };
constexpr DWORD TOKEN_QUERY = 0x0008u;

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;
struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
static_assert(sizeof(ACL) == 8 && sizeof(ACCESS_ALLOWED_ACE) == 12);
constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;

// Opaque here; large enough for the absolute form on 64-bit Windows.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr std::size_t SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) noexcept;
// TokenUser: a TOKEN_USER followed by the user's SID. With a too-small buffer
// fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD length,
                         DWORD* returnLength) noexcept;
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept;
PSID FreeSid(PSID sid) noexcept;  // nullptr on success
DWORD GetLengthSid(PSID sid) noexcept;
BOOL IsValidSid(PSID sid) noexcept;
BOOL EqualSid(PSID a, PSID b) noexcept;
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) noexcept;
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) noexcept;
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept;
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) noexcept;
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept;

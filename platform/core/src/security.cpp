/*
 * Emulates a small part of the Windows security API: a process token whose only answerable query
 * is its user SID, plus building, sizing and comparing SIDs, filling ACLs with access-allowed
 * entries, and preparing security descriptors. SIDs are laid out in Windows' binary form by
 * writeSid, and sidLength gives their byte size, which GetTokenInformation,
 * AllocateAndInitializeSid, GetLengthSid and AddAccessAllowedAce all rely on. Failures set the
 * last error and return FALSE. The user SID depends only on the host root path and the Linux user
 * id, so it repeats for the same root and user.
 */
#include "platform/security.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

namespace {

// A SID in Windows' binary form: revision 1, sub-authority count, a 6-byte
// authority, then the sub-authorities.
struct SidHeader {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
};
// The header takes 8 bytes (revision, count, 6-byte authority) and each sub-authority 4 more, so
// five sub-authorities give 8 + 20 = 28 bytes.
constexpr DWORD sidLength(BYTE count) { return 8u + 4u * count; }

// `out` must hold sidLength(count) bytes; the sub-authorities are copied right after the 8-byte
// header.
void writeSid(void* out, const SID_IDENTIFIER_AUTHORITY& authority, const DWORD* subs, BYTE count) {
    auto* h = static_cast<SidHeader*>(out);
    h->Revision = 1;
    h->SubAuthorityCount = count;
    h->IdentifierAuthority = authority;
    std::memcpy(static_cast<BYTE*>(out) + 8, subs, 4u * count);
}

// The host's user: a domain-style SID made from the host root and the Linux
// user id, stable for one simulated PC.
void userSid(DWORD subs[5]) {
    const std::string root = sv::host::root().string();
    const std::uint64_t h = sv::fnv1a64(sv::fromUtf8(root));
    subs[0] = 21;
    // The three middle values come from one 64-bit hash of the root path: its low 32 bits, its
    // high 32 bits, and bits 17 through 48.
    subs[1] = static_cast<DWORD>(h);
    subs[2] = static_cast<DWORD>(h >> 32);
    subs[3] = static_cast<DWORD>(h >> 17);
    // The last sub-authority is the Linux uid plus 1000, so uid 1000 becomes 2000.
    subs[4] = 1000u + static_cast<DWORD>(::getuid());
}

// Holds no data; a handle of this kind only shows that OpenProcessToken made it, which
// GetTokenInformation checks with objectAs.
class Token : public sv::kernel::Object {
public:
    const char* kind() const noexcept override { return "token"; }
};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) noexcept {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the current-process pseudo-handle gets a token; any other process handle is refused.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A nonzero code taken for this key fails the call with that code as the last error, before
    // any handle exists.
    if (DWORD e = static_cast<DWORD>(sv::faults::take("security.openProcessToken"))) {
        SetLastError(e);
        return FALSE;
    }
    HANDLE h = sv::kernel::insertHandle(sv::kernel::Ref<sv::kernel::Object>(new (std::nothrow) Token), desiredAccess);
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD length,
                         DWORD* returnLength) noexcept {
    if (!sv::kernel::objectAs<Token>(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (cls != TokenUser || !returnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's buffer holds TOKEN_USER followed by the SID itself. *returnLength is set before
    // the size check, so a caller can probe with a null buffer and retry.
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER)) + sidLength(5);
    *returnLength = needed;
    if (!info || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(info);
    BYTE* sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
    DWORD subs[5];
    userSid(subs);
    writeSid(sid, SECURITY_NT_AUTHORITY, subs, 5);
    // The SID pointer points into the caller's buffer and stays valid only as long as that buffer
    // does.
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) noexcept {
    if (!authority || !sid || count == 0 || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    void* mem = std::malloc(sidLength(count));
    if (!mem) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // All eight values are gathered, but writeSid copies only the first `count` of them.
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    writeSid(mem, *authority, subs, count);
    *sid = mem;
    return TRUE;
}

// Releases the malloc made by AllocateAndInitializeSid; the return is always null.
PSID FreeSid(PSID sid) noexcept {
    std::free(sid);
    return nullptr;
}

BOOL IsValidSid(PSID sid) noexcept {
    if (!sid) return FALSE;
    auto* h = static_cast<const SidHeader*>(sid);
    return h->Revision == 1 && h->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) noexcept {
    return IsValidSid(sid) ? sidLength(static_cast<const SidHeader*>(sid)->SubAuthorityCount) : 0;
}

BOOL EqualSid(PSID a, PSID b) noexcept {
    if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
    DWORD n = GetLengthSid(a);
    // SIDs of different length are unequal without a byte compare; equal lengths compare every
    // byte, header included.
    return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) noexcept {
    if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    // AclSize is a WORD, which is why lengths above 0xFFFF are refused. It is rounded down to a
    // multiple of 4, so a length of 103 stores 100.
    acl->AclSize = static_cast<WORD>(length & ~3u);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) noexcept {
    if (!acl || acl->AclRevision != revision || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Find the end of the entries already there.
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    // The end of the entries is found by walking AceCount headers from just past the ACL header
    // and summing each AceSize.
    std::size_t used = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        auto* h = reinterpret_cast<ACE_HEADER*>(base + used);
        used += h->AceSize;
    }
    const DWORD sidLen = GetLengthSid(sid);
    // The structure's trailing SidStart DWORD is the first 4 bytes of the SID, so it is subtracted
    // before the full SID is added. A 28-byte SID with a 12-byte structure needs 36 bytes.
    const std::size_t aceSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sidLen;
    if (used + aceSize > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + used);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<WORD>(aceSize);
    ace->Mask = mask;
    std::memcpy(&ace->SidStart, sid, sidLen);
    ++acl->AceCount;
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept {
    if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = static_cast<BYTE>(revision);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // Both DACL flags are cleared first, so each call fully replaces the last. Defaulted is kept
    // only together with present, and an absent DACL also drops the pointer.
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) sd->Control |= SE_DACL_PRESENT;
    if (present && defaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = present ? dacl : nullptr;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    return sd && sd->Revision == SECURITY_DESCRIPTOR_REVISION;
}

/*
 * Checks the simulated Windows security calls end to end: reading the current user's SID from the
 * process token, building the local-system SID, filling a two-entry ACL until it refuses more, and
 * setting it as a descriptor's DACL.
 */
#include "platform/faults.h"
#include "platform/security.h"
#include "sv_test.h"

namespace {

class Security : public svtest::HostRootTest {};

TEST_F(Security, BuildsWindowsShapedSidsAclsAndDescriptors) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // A null buffer makes the call fail and report the size it needs in needed.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> buffer(needed);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
    CloseHandle(token);
    // The SID points into buffer, which must outlive user; the closed token handle is no longer
    // needed.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    EXPECT_TRUE(IsValidSid(user));

    PSID system = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &system));
    EXPECT_EQ(GetLengthSid(system), 12u);  // S-1-5-18
    EXPECT_FALSE(EqualSid(system, user));

    // Room for exactly two entries: a third one is refused.
    const DWORD size = 8 + 2 * 8 + GetLengthSid(system) + GetLengthSid(user);
    // 8 header bytes plus 8 bytes before each SID, so a third entry for system would need 20 more
    // bytes.
    std::vector<std::uint8_t> aclBuffer(size);
    auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
    ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user));
    EXPECT_EQ(acl->AceCount, 2);
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system));
    EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    // The descriptor keeps the ACL pointer, not a copy, so aclBuffer must outlive sd.
    EXPECT_EQ(sd.Dacl, acl);
    FreeSid(system);
}

}  // namespace

/*
 * Tests the credential store through the CredWriteW, CredReadW, CredEnumerateW and CredDeleteW
 * calls, with the store kept under the test's host root. Two helpers write a generic credential
 * from a byte string and read one back as an optional string. The tests check lookup, replacement,
 * size limits, prefix enumeration, file permissions, injected faults, recovery from a damaged
 * line, sharing between processes and the control tool's output.
 */
#include <sys/stat.h>

#include <cstring>

#include "platform/credentials.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

using Credentials = svtest::HostRootTest;

// Points the CREDENTIALW fields at the caller's buffers without copying them; the const_casts only
// satisfy the non-const field types, so target, user and secret must stay alive for the call.
BOOL writeGeneric(const char16_t* target, const char16_t* user, const std::string& secret,
                  DWORD persist = CRED_PERSIST_LOCAL_MACHINE) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<LPWSTR>(target);
    c.UserName = const_cast<LPWSTR>(user);
    c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
    c.CredentialBlobSize = static_cast<DWORD>(secret.size());
    c.Persist = persist;
    return CredWriteW(&c, 0);
}

// Returns nullopt when CredReadW fails, leaving GetLastError for the caller to check. The blob is
// copied by its size, so embedded zero bytes survive, and the block is freed before returning.
std::optional<std::string> readSecret(const char16_t* target) {
    PCREDENTIALW c = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
    CredFree(c);
    return s;
}

TEST_F(Credentials, WriteReadReplaceDelete) {
    ASSERT_TRUE(writeGeneric(u"Sonvari/account", u"me@example.org", "token-1"));
    PCREDENTIALW c = nullptr;
    // The lookup ignores case, while the stored target keeps the spelling it was written with.
    ASSERT_TRUE(CredReadW(u"sonvari/ACCOUNT", CRED_TYPE_GENERIC, 0, &c));
    EXPECT_EQ(std::u16string(c->TargetName), u"Sonvari/account");
    EXPECT_EQ(std::u16string(c->UserName), u"me@example.org");
    EXPECT_EQ(c->Persist, CRED_PERSIST_LOCAL_MACHINE);
    EXPECT_EQ(c->Comment, nullptr);
    EXPECT_EQ(c->AttributeCount, 0u);
    EXPECT_NE(c->LastWritten.dwHighDateTime, 0u);
    CredFree(c);

    ASSERT_TRUE(writeGeneric(u"Sonvari/account", u"me@example.org", "token-2"));
    EXPECT_EQ(readSecret(u"Sonvari/account"), "token-2");
    // An empty secret and the largest one are both kept exactly.
    ASSERT_TRUE(writeGeneric(u"Sonvari/password/empty", u"", ""));
    EXPECT_EQ(readSecret(u"Sonvari/password/empty"), "");
    // i * 7 wraps when cast to char, so the bytes include zeros and high values; for example, i =
    // 37 gives 259, which becomes 3.
    std::string big(CRED_MAX_CREDENTIAL_BLOB_SIZE, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(writeGeneric(u"Sonvari/big\ttab%", u"u", big));
    EXPECT_EQ(readSecret(u"Sonvari/big\ttab%"), big);
    // One byte over CRED_MAX_CREDENTIAL_BLOB_SIZE is rejected.
    EXPECT_FALSE(writeGeneric(u"Sonvari/too-big", u"u", big + "x"));

    ASSERT_TRUE(CredDeleteW(u"Sonvari/account", CRED_TYPE_GENERIC, 0));
    EXPECT_FALSE(readSecret(u"Sonvari/account"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Deleting an entry that is already gone also fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(CredDeleteW(u"Sonvari/account", CRED_TYPE_GENERIC, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(Credentials, EnumerateByPrefixInOneBlock) {
    for (const char16_t* t : {u"Sonvari/password/b@x", u"Sonvari/password/a@x", u"Other/thing"})
        ASSERT_TRUE(writeGeneric(t, u"u", "s"));
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    // A trailing * matches by prefix. Results come back sorted by target, so a@x is first although
    // it was written second, and one CredFree releases the whole list.
    ASSERT_TRUE(CredEnumerateW(u"Sonvari/password/*", 0, &count, &list));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(list[0]->TargetName), u"Sonvari/password/a@x");
    EXPECT_EQ(std::u16string(list[1]->TargetName), u"Sonvari/password/b@x");
    CredFree(list);
    ASSERT_TRUE(CredEnumerateW(nullptr, 0, &count, &list));
    EXPECT_EQ(count, 3u);
    CredFree(list);
    // No match gives FALSE, and CRED_ENUMERATE_ALL_CREDENTIALS is refused when a filter is also
    // given.
    EXPECT_FALSE(CredEnumerateW(u"Nothing*", 0, &count, &list));
    EXPECT_FALSE(CredEnumerateW(u"x", CRED_ENUMERATE_ALL_CREDENTIALS, &count, &list));
}

TEST_F(Credentials, StoreIsOwnerOnlyAndFaultsFail) {
    ASSERT_TRUE(writeGeneric(u"Sonvari/account", u"u", "secret-value"));
    auto file = root() / "credentials" / "store.txt";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The folder must grant nothing to group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // The armed fault fails just the next read; the read after it succeeds.
    sv::faults::arm("credentials.read", ERROR_NOT_FOUND, 1);
    EXPECT_FALSE(readSecret(u"Sonvari/account"));
    EXPECT_EQ(readSecret(u"Sonvari/account"), "secret-value");

    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    EXPECT_FALSE(CredWriteW(&c, 0));  // no target name
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    c.TargetName = const_cast<LPWSTR>(u"x");
    // A Persist of 0 is rejected even with a target name.
    c.Persist = 0;
    EXPECT_FALSE(CredWriteW(&c, 0));
    PCREDENTIALW out = nullptr;
    EXPECT_FALSE(CredReadW(u"Sonvari/account", CRED_TYPE_GENERIC, 1, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

    // A damaged line is skipped and reported by position only.
    std::string text = sv::host::readFile(file).value();
    ASSERT_TRUE(sv::host::writeFileAtomic(file, text + "cred\t1\tbroken secret-should-not-be-logged\n", true));
    EXPECT_EQ(readSecret(u"Sonvari/account"), "secret-value");
    std::string log = sv::host::readFile(root() / "host.log").value_or("");
    EXPECT_NE(log.find("store.txt:3: unreadable entry skipped"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// Exit code 1 means the parent's secret was not seen; exit code 2 means the child's write failed.
SV_CHILD(cred_reader) {
    auto s = readSecret(u"Sonvari/account");
    if (s != "from-parent") return 1;
    return writeGeneric(u"Sonvari/password/child@x", u"child@x", "from-child") ? 0 : 2;
}

TEST_F(Credentials, SharedBetweenProcesses) {
    ASSERT_TRUE(writeGeneric(u"Sonvari/account", u"me", "from-parent"));
    ASSERT_EQ(svtest::runChild("cred_reader"), 0);
    EXPECT_EQ(readSecret(u"Sonvari/password/child@x"), "from-child");
}


TEST_F(Credentials, ControlToolListsWithoutSecretsAndDeletes) {
    ASSERT_TRUE(writeGeneric(u"Sonvari/account", u"me@example.org", "very-secret-token"));
    auto tool = svtest::binDir() / "sonvari-host";
    std::string out;
    ASSERT_EQ(svtest::runProgram(tool, {"cred", "list"}, &out), 0) << out;
    // Only the length is listed: "very-secret-token" is 17 bytes.
    EXPECT_EQ(out, "Sonvari/account\tuser=me@example.org\tpersist=local-machine\tsecret=17 bytes\n");
    EXPECT_EQ(out.find("very-secret"), std::string::npos);
    ASSERT_EQ(svtest::runProgram(tool, {"cred", "delete", "Sonvari/account"}, &out), 0) << out;
    EXPECT_FALSE(readSecret(u"Sonvari/account"));
    // Deleting a missing entry makes the tool exit with 1.
    EXPECT_EQ(svtest::runProgram(tool, {"cred", "delete", "Sonvari/account"}, &out), 1);
}

}  // namespace

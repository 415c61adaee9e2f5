// cred: the credential store of the host. Secrets are never printed.
#include <cstdio>
#include <string>

#include "platform/credentials.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {

using sv::tool::Args;

// Maps the Persist field of a stored credential to the word that list prints. Any value other than
// the three known constants shows as "?" rather than failing the listing.
const char* persistName(DWORD p) {
    switch (p) {
        case CRED_PERSIST_SESSION: return "session";
        case CRED_PERSIST_LOCAL_MACHINE: return "local-machine";
        case CRED_PERSIST_ENTERPRISE: return "enterprise";
        default: return "?";
    }
}

// A null wide string, such as an unset UserName, becomes an empty string, so the printf in list
// never receives a null pointer.
std::string text(LPCWSTR s) { return s ? sv::toUtf8(std::u16string_view(s, sv::u16len(s))) : std::string(); }

int list(const Args& a) {
    if (a.size() > 2) return sv::tool::usageError("cred list [FILTER]");
    std::u16string filter = a.size() == 2 ? sv::fromUtf8(a[1]) : std::u16string();
    DWORD count = 0;
    PCREDENTIALW* creds = nullptr;
    // An empty filter is passed as null so that every credential is enumerated. When the call
    // fails, including when nothing is stored, nothing is printed and the verb still exits 0.
    if (!CredEnumerateW(filter.empty() ? nullptr : filter.c_str(), 0, &count, &creds)) return 0;  // none stored
    for (DWORD i = 0; i < count; ++i) {
        const CREDENTIALW& c = *creds[i];
        // Only the length of CredentialBlob is printed, so the secret bytes themselves never reach
        // the output.
        std::printf("%s\tuser=%s\tpersist=%s\tsecret=%u bytes\n", text(c.TargetName).c_str(), text(c.UserName).c_str(),
                    persistName(c.Persist), static_cast<unsigned>(c.CredentialBlobSize));
    }
    // The array from CredEnumerateW is released in one call after the loop, and no reference taken
    // from it is used afterwards.
    CredFree(creds);
    return 0;
}

int del(const Args& a) {
    if (a.size() != 2) return sv::tool::usageError("cred delete TARGET");
    std::u16string target = sv::fromUtf8(a[1]);
    // Only generic credentials are deleted, so a target stored under another type is reported as
    // missing.
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        std::fprintf(stderr, "sonvari-host: cred: no credential '%s'\n", a[1].c_str());
        return 1;
    }
    return 0;
}

int run(const Args& a) {
    if (a.empty()) return sv::tool::usageError("cred needs list or delete");
    if (a[0] == "list") return list(a);
    if (a[0] == "delete") return del(a);
    return sv::tool::usageError("unknown cred command '" + a[0] + "'");
}

const sv::tool::Verb kCred{"cred", "cred list [FILTER] | delete TARGET",
                           "The host's credential store (generic credentials). list prints target, user,\n"
                           "persistence and the size of each secret, never the secret; FILTER may end in '*'.\n"
                           "delete removes the credential of TARGET.",
                           &run};
SV_TOOL_VERB(kCred);

}  // namespace

/*
 * Simulates Authenticode checks with a signature record under the host root; each line ties the
 * SHA-256 of a file's content to a signer name and the path it was signed under. signFile writes
 * the record, while signerOf and WinVerifyTrust look the content up by hash, so a file verifies
 * wherever its bytes match. With WTD_STATEACTION_VERIFY, a successful check opens a kernel handle
 * to a TrustState. From that handle the WTHelper functions lead to the signer and its certificate,
 * and CertGetNameStringW gives the signer's name. A WinVerifyTrust call with WTD_STATEACTION_CLOSE
 * closes the handle.
 */
#include "platform/wintrust.h"

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"

// What a verified state handle carries: the signer's name. The provider data,
// signer and certificate the helpers hand out all point into it.
struct CERT_CONTEXT {
    // The signer name from the record, converted to UTF-16. CertGetNameStringW returns it for
    // every name type.
    std::u16string subject;
};
struct CRYPT_PROVIDER_SGNR {
    // pCert starts null. WTHelperProvDataFromStateData points it at the context of the same
    // CRYPT_PROVIDER_DATA.
    CRYPT_PROVIDER_CERT cert{sizeof(CRYPT_PROVIDER_CERT), nullptr};
};
struct CRYPT_PROVIDER_DATA {
    CERT_CONTEXT context;
    CRYPT_PROVIDER_SGNR signer;
};

namespace sv::host {
namespace fs = std::filesystem;

namespace {

// SHA-256 (FIPS 180-4).
class Sha256 {
public:
    // Buffers input into 64-byte blocks and compresses each block as it fills. total_ counts every
    // byte added; hex() turns it into the bit length.
    void add(const unsigned char* p, std::size_t n) {
        total_ += n;
        while (n > 0) {
            std::size_t take = std::min(n, 64 - used_);
            std::memcpy(block_.data() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ == 64) {
                compress();
                used_ = 0;
            }
        }
    }
    // bits is taken before padding because the padding bytes also pass through add. After the 0x80
    // byte, zeros are added until the block holds 56 bytes, then the big-endian bit length fills
    // the last 8. For a 60-byte input the 0x80 lands at offset 60, zeros run to 64 and compress,
    // and 56 more zeros start a new block. The padding changes the state, so hex() is called once,
    // after all add calls.
    std::string hex() {
        std::uint64_t bits = total_ * 8;
        unsigned char pad = 0x80;
        add(&pad, 1);
        unsigned char zero = 0;
        while (used_ != 56) add(&zero, 1);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        add(len, 8);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::uint32_t v : h_)
            for (int shift = 28; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
        return out;
    }

private:
    static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    // Expands the 16 big-endian words of block_ to 64, runs the 64 rounds of SHA-256, and adds the
    // result into h_.
    void compress() {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
                   (std::uint32_t(block_[4 * i + 2]) << 8) | std::uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    }

    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
    std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

fs::path recordPath() { return pathIn("trust/signatures.txt"); }
fs::path signaturesLockPath() { return pathIn("trust/signatures.lock"); }

// One line per signed content: "<sha256>\t<signer>\t<path it was signed under>".
struct Signature {
    std::string hash, signer, path;
};

// A missing file gives no entries. Each line must have two tabs: the hash comes before the first,
// the signer between the two, and everything after the second tab is the path. Lines with fewer
// tabs are skipped.
std::vector<Signature> readEntries() {
    std::vector<Signature> out;
    std::optional<std::string> text = readFile(recordPath());
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        start = end + 1;
        std::size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        out.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
    }
    return out;
}

// Resolves . and .. and any symlinks in the existing part of the path, so one file reached two
// ways records one path. On error the path is used as given.
std::string canonicalText(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return (ec ? p : c).string();
}

// Kernel handle object that owns the CRYPT_PROVIDER_DATA of one successful verification.
class TrustState final : public sv::kernel::Object {
public:
    explicit TrustState(std::u16string signer) { data.context.subject = std::move(signer); }
    const char* kind() const noexcept override { return "wintrust"; }
    CRYPT_PROVIDER_DATA data;
};

}  // namespace

// Hashes in 64 KiB reads; the last, partial read still passes its gcount before the stream stops.
// Returns nullopt when the file cannot be opened or a read fails, as distinct from reaching end of
// file. An empty file gets the hash of empty input.
std::optional<std::string> fileSha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256 sha;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        sha.add(reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return sha.hex();
}

// Rejects an unreadable file, and a signer that is empty or holds a tab or newline, since either
// would break the record's line format. Rewrites the record without any earlier entry for the same
// hash and appends the new one, so each content has one signer, the latest. Entries for the same
// path with other content remain.
bool signFile(const fs::path& file, std::string_view signer) {
    std::optional<std::string> hash = fileSha256(file);
    if (!hash || signer.empty() || signer.find_first_of("\t\n") != std::string_view::npos) return false;
    FileLock lock(signaturesLockPath());
    std::string text;
    for (const Signature& e : readEntries())
        if (e.hash != *hash) text += e.hash + "\t" + e.signer + "\t" + e.path + "\n";
    text += *hash + "\t" + std::string(signer) + "\t" + canonicalText(file) + "\n";
    return writeFileAtomic(recordPath(), text);
}

// Looks up by content only, so a copy of a signed file in another place reports the same signer.
std::optional<std::string> signerOf(const fs::path& file) {
    std::optional<std::string> hash = fileSha256(file);
    if (!hash) return std::nullopt;
    FileLock lock(signaturesLockPath());
    for (const Signature& e : readEntries())
        if (e.hash == *hash) return e.signer;
    return std::nullopt;
}

namespace {

// A nonzero code from faults::take("wintrust.verify") is returned without checking anything. A
// hash match returns 0 and sets the signer. Otherwise, an entry signed under the same canonical
// path gives TRUST_E_BAD_DIGEST, since that file's bytes no longer match; a path never signed
// gives TRUST_E_NOSIGNATURE. The signature lock is held while the record is read and searched.
LONG verify(const fs::path& file, std::string* signer) {
    if (std::int64_t code = sv::faults::take("wintrust.verify")) return static_cast<LONG>(code);
    std::optional<std::string> hash = fileSha256(file);
    if (!hash) return CRYPT_E_FILE_ERROR;
    FileLock lock(signaturesLockPath());
    std::vector<Signature> entries = readEntries();
    for (const Signature& e : entries)
        if (e.hash == *hash) {
            *signer = e.signer;
            return 0;
        }
    std::string path = canonicalText(file);
    for (const Signature& e : entries)
        if (e.path == path) return TRUST_E_BAD_DIGEST;
    return TRUST_E_NOSIGNATURE;
}

}  // namespace
}  // namespace sv::host

// Accepts only WINTRUST_ACTION_GENERIC_VERIFY_V2 with a WINTRUST_DATA at least as large as this
// build's. WTD_STATEACTION_CLOSE closes and clears any state handle before the file fields are
// checked. Only WTD_CHOICE_FILE is served. A state handle is created only for a successful check
// with WTD_STATEACTION_VERIFY, and any exception during the check becomes CRYPT_E_FILE_ERROR.
LONG WinVerifyTrust(HWND /*hwnd*/, GUID* action, void* data) {
    auto* wd = static_cast<WINTRUST_DATA*>(data);
    if (!action || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2) || !wd || wd->cbStruct < sizeof(WINTRUST_DATA))
        return static_cast<LONG>(0x800B0001u);  // TRUST_E_PROVIDER_UNKNOWN
    if (wd->dwStateAction == WTD_STATEACTION_CLOSE) {
        if (wd->hWVTStateData) CloseHandle(wd->hWVTStateData);
        wd->hWVTStateData = nullptr;
        return 0;
    }
    if (wd->dwUnionChoice != WTD_CHOICE_FILE || !wd->pFile || !wd->pFile->pcwszFilePath)
        return static_cast<LONG>(0x80070057u);  // E_INVALIDARG
    std::string signer;
    LONG result = 0;
    try {
        result = sv::host::verify(sv::host::nativePath(wd->pFile->pcwszFilePath), &signer);
        if (result == 0 && wd->dwStateAction == WTD_STATEACTION_VERIFY) {
            sv::kernel::Ref<sv::kernel::Object> state(new sv::host::TrustState(sv::fromUtf8(signer)));
            wd->hWVTStateData = sv::kernel::insertHandle(std::move(state));
        }
    } catch (...) {
        return CRYPT_E_FILE_ERROR;
    }
    return result;
}

// Returns nullptr when the handle is not an open TrustState. Each call points pCert at the context
// inside the same object.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
    auto state = sv::kernel::objectAs<sv::host::TrustState>(stateData);
    if (!state) return nullptr;
    CRYPT_PROVIDER_DATA* d = &state->data;  // lives while the state handle is open
    d->signer.cert.pCert = &d->context;
    return d;
}

// Only signer 0 exists, and counter-signers are never returned.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD /*counterSignerIndex*/) {
    if (!data || signerIndex != 0 || counterSigner) return nullptr;
    return &data->signer;
}

// Each signer has a single certificate, at index 0.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
    if (!signer || certIndex != 0) return nullptr;
    return &signer->cert;
}

// Name type and flags are ignored, so every request returns the subject. A null name returns the
// size needed, terminator included. Otherwise at most size - 1 characters are copied, and the
// count written plus the terminator is returned. With subject "Test Signer" (11 characters), size
// 5 gives "Test" and returns 5. A null cert acts as an empty subject and returns 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD /*type*/, DWORD /*flags*/, void* /*typePara*/, LPWSTR name,
                         DWORD size) {
    const std::u16string subject = cert ? cert->subject : std::u16string();
    DWORD needed = static_cast<DWORD>(subject.size() + 1);
    if (!name) return needed;
    if (size == 0) return 0;
    DWORD n = std::min<DWORD>(size - 1, static_cast<DWORD>(subject.size()));
    std::memcpy(name, subject.data(), n * sizeof(char16_t));
    name[n] = 0;
    return n + 1;
}

#pragma once
// Test support shared by every test executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace svtest {

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Gives every test its own host root (a healthy PC made on first use) and
// exports it in SONVARI_HOST_ROOT so that child processes share it.
class HostRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& root() const { return dir_->path(); }

private:
    std::unique_ptr<TempDir> dir_;
};

// Child processes: a test executable runs a registered entry point when started
// as "<exe> --sv-child NAME args...". Register with SV_CHILD(NAME) { ... }.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
bool registerChild(const std::string& name, ChildMain fn);
int runChildMain(int argc, char** argv);  // used by main()

struct Child {
    int pid = -1;
};
// Starts this executable as child NAME; the environment is inherited.
Child startChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits up to timeoutMs; returns the exit code, 128+signal when killed by a
// signal, or -1 on time-out (the child is then killed).
int waitChild(Child& child, int timeoutMs = 20000);
int runChild(const std::string& name, const std::vector<std::string>& args = {}, int timeoutMs = 20000);
void killChild(Child& child, int signal = 9);
// Path of this test executable and of the build's bin folder.
std::filesystem::path selfExe();
std::filesystem::path binDir();
// Runs a program of the build (in bin/) with arguments; captures stdout+stderr.
int runProgram(const std::filesystem::path& exe, const std::vector<std::string>& args, std::string* output,
               int timeoutMs = 60000);

// Writes a ZIP archive of the given entries (name, content) with Python's
// zipfile module; names may hold folders (and "../" for hostile archives).
// Returns whether it was written.
bool writeZip(const std::filesystem::path& zip, const std::vector<std::pair<std::string, std::string>>& entries);
// The same with a Unix mode per entry (type and permission bits, 0: a plain
// file), for entries that are links or special files; a link's content is
// its target.
struct ZipEntry {
    std::string name;
    std::string content;
    unsigned mode = 0;
};
bool writeZipEntries(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

// Polls cond every few milliseconds until true or timeoutMs elapses.
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 5000);

// The program's own settings key under HKEY_CURRENT_USER.
inline constexpr const char16_t* kAppKey = u"Software\\Sonvari\\Sonvari";

// A file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// How often `needle` stands in `text`, the found ones not overlapping.
int countOf(const std::string& text, const std::string& needle);

}  // namespace svtest

#define SV_CHILD_CAT2(a, b) a##b
#define SV_CHILD_CAT(a, b) SV_CHILD_CAT2(a, b)
#define SV_CHILD(NAME)                                                                            \
    static int SV_CHILD_CAT(svChild_, NAME)(const std::vector<std::string>& args);                \
    [[maybe_unused]] static const bool SV_CHILD_CAT(svChildReg_, NAME) =                          \
        ::svtest::registerChild(#NAME, &SV_CHILD_CAT(svChild_, NAME));                           \
    static int SV_CHILD_CAT(svChild_, NAME)([[maybe_unused]] const std::vector<std::string>& args)

// Under ThreadSanitizer (SV_TSAN) code runs several times slower and the
// sanitizer owns the global allocation functions and the fatal signals: a test
// that depends on one of those skips itself there, saying why.
#ifdef SV_TSAN
#define SV_SKIP_UNDER_TSAN(why) GTEST_SKIP() << "not under ThreadSanitizer: " why
#else
#define SV_SKIP_UNDER_TSAN(why) static_cast<void>(0)
#endif

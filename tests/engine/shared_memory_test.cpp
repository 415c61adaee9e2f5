/*
 * Tests the link between the program and its named shared memory block. connectSharedMemory
 * creates a block or adopts an existing one and updates the APO watch; sendSettings writes target
 * and enabled into the block, raises its sequence, signals the settings event and passes the
 * values to an engine callback, logging each call. The log is read back from the program log file,
 * which LogFolder keeps in one temporary folder per process. Child processes open the same block
 * to hold its mutex.
 */
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>
#include <cstring>

#include "app/program_log.h"
#include "engine/shared_memory.h"
#include "engine/shared_memory_link.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

// The program log of this test process lives in a folder of its own.
class LogFolder {
public:
    // The names set here are part of the AppDataLocation path that text() reads the log from.
    LogFolder() {
        QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
        QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    }
    // Every host root points the application data at its own user; the log,
    // opened once per process, stays here.
    static LogFolder& instance() {
        // The folder is created once per process, but the variable is set again on every call,
        // after each host root's SetUp, so the data location keeps pointing here.
        static LogFolder f;
        ::setenv("XDG_DATA_HOME", f.dir_.path().c_str(), 1);
        return f;
    }
    // Reads the whole log; when the file cannot be opened it returns an empty string, so a
    // contains check fails instead of crashing.
    QString text() const {
        QFile f(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sonvari.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    svtest::TempDir dir_;
};

class SharedMemoryLink : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        // Must follow HostRootTest::SetUp, which points the application data at its own user.
        LogFolder::instance();
    }
    static QString log() { return LogFolder::instance().text(); }
};

TEST_F(SharedMemoryLink, FirstConnectCreatesTheExactImage) {
    std::unique_ptr<SharedMemory> shm;
    Sonvari::ApoWatch watch;
    // Nonzero values, so the test can see that creating a block clears both.
    watch.apoSeen = true;
    watch.ticksWithoutChange = 7;
    Sonvari::connectSharedMemory(shm, watch);
    ASSERT_TRUE(shm && shm->view());
    EXPECT_TRUE(log().contains(QStringLiteral("SharedMemory CREATED as server (APO v2.0 mode)")));
    SharedMemory::Layout expected = SharedMemory::creationImage();
    // The block must match the creation image byte for byte, padding included, with only
    // serviceReady raised.
    expected.serviceReady = 1;
    EXPECT_EQ(std::memcmp(shm->view(), &expected, sizeof expected), 0);
    EXPECT_EQ(shm->view()->settings.maxBoostDb, 12.0f);
    EXPECT_EQ(shm->view()->meter.lufs, -100.0f);
    EXPECT_FALSE(watch.apoSeen);
    EXPECT_EQ(watch.ticksWithoutChange, 0);
    EXPECT_TRUE(shm->dataReadyEvent() && shm->settingsEvent() && shm->settingsMutex());

    // A second connect while a block is held changes nothing.
    SharedMemory* same = shm.get();
    // A value the second connect would overwrite if it acted again.
    watch.ticksWithoutChange = 3;
    Sonvari::connectSharedMemory(shm, watch);
    EXPECT_EQ(shm.get(), same);
    EXPECT_EQ(watch.ticksWithoutChange, 3);
}

TEST_F(SharedMemoryLink, AnExistingBlockIsAdoptedAsItIs) {
    SharedMemory first;
    ASSERT_TRUE(first.createOrOpen(true));
    // Written before connecting: adopting copies 41 into lastUpdateCounter and leaves serviceReady
    // at 0, since no fresh image is written.
    first.view()->meter.updateCounter = 41;
    std::unique_ptr<SharedMemory> shm;
    Sonvari::ApoWatch watch;
    Sonvari::connectSharedMemory(shm, watch);
    ASSERT_TRUE(shm);
    EXPECT_TRUE(log().contains(QStringLiteral("SharedMemory OPENED (existing server detected)")));
    EXPECT_EQ(shm->view()->serviceReady, 0u);
    EXPECT_EQ(watch.lastUpdateCounter, 41);
}

TEST_F(SharedMemoryLink, WrongMagicIsNeverOpenedAsValid) {
    SharedMemory creator;
    ASSERT_TRUE(creator.createOrOpen(true));
    // A broken magic makes an opener with create=false refuse and keep view and mapping null.
    creator.view()->magic = 0xDEADBEEF;
    SharedMemory opener;
    EXPECT_FALSE(opener.createOrOpen(false));
    EXPECT_EQ(opener.view(), nullptr);
    EXPECT_EQ(opener.mapping(), nullptr);
    // Creating then writes a fresh image over the same memory.
    ASSERT_TRUE(opener.createOrOpen(true));
    EXPECT_EQ(creator.view()->magic, SharedMemory::kMagic);
}

TEST_F(SharedMemoryLink, EachSendRaisesTheSequenceByTwoAndKeepsTheRest) {
    std::unique_ptr<SharedMemory> shm;
    Sonvari::ApoWatch watch;
    Sonvari::connectSharedMemory(shm, watch);
    ASSERT_TRUE(shm);
    float engineTarget = 0.0f;
    bool engineEnabled = true;
    auto toEngine = [&](float t, bool e) {
        engineTarget = t;
        engineEnabled = e;
    };
    // The sequence starts at 0: 2 after this send, 4 after the next. Fields that are not passed
    // keep their creation values.
    Sonvari::sendSettings(shm.get(), -18.5f, false, toEngine);
    EXPECT_EQ(shm->view()->settings.sequence, 2);
    Sonvari::sendSettings(shm.get(), -20.0f, true, toEngine);
    EXPECT_EQ(shm->view()->settings.sequence, 4);
    EXPECT_EQ(shm->view()->settings.target, -20.0f);
    EXPECT_EQ(shm->view()->settings.enabled, 1);
    EXPECT_EQ(shm->view()->settings.maxBoostDb, 12.0f);
    EXPECT_EQ(shm->view()->settings.limiterReleaseSec, 0.1f);
    EXPECT_EQ(engineTarget, -20.0f);
    EXPECT_TRUE(engineEnabled);
    // The log keeps the first send, with enabled=0.
    EXPECT_TRUE(log().contains(QStringLiteral("sendSettings: target=-18.5 LUFS, enabled=0, sharedMem=YES, engine=YES")));
    EXPECT_EQ(WaitForSingleObject(shm->settingsEvent(), 0), WAIT_OBJECT_0);
}

TEST_F(SharedMemoryLink, SendWithoutBlockStillLogsAndReachesTheEngine) {
    bool called = false;
    Sonvari::sendSettings(nullptr, -23.0f, true, [&](float, bool) { called = true; });
    EXPECT_TRUE(called);
    EXPECT_TRUE(log().contains(QStringLiteral("sendSettings: target=-23 LUFS, enabled=1, sharedMem=NO, engine=YES")));
    // An empty callback counts as no engine.
    Sonvari::sendSettings(nullptr, -23.0f, true, {});
    EXPECT_TRUE(log().contains(QStringLiteral("sharedMem=NO, engine=NO")));
}

SV_CHILD(holdSettingsMutex) {
    SharedMemory shm;
    if (!shm.createOrOpen(false)) return 3;
    if (WaitForSingleObject(shm.settingsMutex(), 2000) != WAIT_OBJECT_0) return 4;
    // The argument is how many milliseconds the child keeps the mutex.
    Sleep(static_cast<DWORD>(std::stoi(args.at(0))));
    ReleaseMutex(shm.settingsMutex());
    return 0;
}

TEST_F(SharedMemoryLink, SendCompletesWhileTheMutexIsHeldElsewhere) {
    std::unique_ptr<SharedMemory> shm;
    Sonvari::ApoWatch watch;
    Sonvari::connectSharedMemory(shm, watch);
    ASSERT_TRUE(shm);
    auto child = svtest::startChild("holdSettingsMutex", {"8000"});
    // The child holds the mutex once it has opened the block.
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            // WAIT_OBJECT_0 or WAIT_ABANDONED means this process took the mutex, so it is released
            // at once; only a timeout shows the child holds it.
            DWORD r = WaitForSingleObject(shm->settingsMutex(), 0);
            if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(shm->settingsMutex());
            return r == WAIT_TIMEOUT;
        },
        5000));
    // The child keeps the mutex for 8000 ms, yet the sequence and target are expected to be
    // written.
    Sonvari::sendSettings(shm.get(), -16.0f, true, {});
    EXPECT_EQ(shm->view()->settings.sequence, 2);
    EXPECT_EQ(shm->view()->settings.target, -16.0f);
    svtest::killChild(child);
    svtest::waitChild(child);
}

TEST_F(SharedMemoryLink, CloseReleasesOnlyWhatIsOpen) {
    SharedMemory shm;
    // Closing twice, or before anything is open, must do nothing.
    shm.close();  // nothing open
    ASSERT_TRUE(shm.createOrOpen(true));
    shm.close();
    EXPECT_EQ(shm.view(), nullptr);
    EXPECT_EQ(shm.settingsMutex(), nullptr);
    shm.close();
    // With every handle closed the block is gone: the next opener finds nothing.
    SharedMemory opener;
    // With every handle closed the block no longer exists, so opening without create fails.
    EXPECT_FALSE(opener.createOrOpen(false));
}

}  // namespace

// Lets ThreadSanitizer see a QThread's end. Qt is not built with the
// sanitizer: a thread that has finished reaches QThread::wait(), isRunning()
// and isFinished() through Qt's own futex mutex, so every access the thread
// made looks unordered with what the waiting thread does next (deleting the
// object, reading its results). Linked into every Qt program of the
// ThreadSanitizer configuration, these definitions take the place of Qt's for
// the calls our code makes: start() has the thread publish its history when it
// emits finished() (Qt emits it before it marks the thread finished), and a
// query that finds the thread ended takes that history over. Nothing else of
// Qt's behaviour changes.
#include <QThread>
#include <QVariant>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Fn>
Fn qtOwn(const char* symbol) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
}

constexpr char kPublishes[] = "_sv_tsan_publishes_end";

}  // namespace

void QThread::start(Priority priority) {
    static const auto own = qtOwn<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    if (!property(kPublishes).toBool()) {
        setProperty(kPublishes, true);
        // The slot runs on the ending thread and captures nothing, so that
        // the connection's own memory is not part of what it publishes.
        connect(this, &QThread::finished, this, [] { __tsan_release(QThread::currentThread()); },
                Qt::DirectConnection);
    }
    own(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline) {
    static const auto own = qtOwn<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = own(this, deadline);
    if (ended) __tsan_acquire(this);
    return ended;
}

bool QThread::isRunning() const {
    static const auto own = qtOwn<bool (*)(const QThread*)>("_ZNK7QThread9isRunningEv");
    const bool running = own(this);
    if (!running) __tsan_acquire(const_cast<QThread*>(this));
    return running;
}

bool QThread::isFinished() const {
    static const auto own = qtOwn<bool (*)(const QThread*)>("_ZNK7QThread10isFinishedEv");
    const bool finished = own(this);
    if (finished) __tsan_acquire(const_cast<QThread*>(this));
    return finished;
}

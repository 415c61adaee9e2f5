/*
 * Serves scripted HTTP on loopback for tests. Each new socket goes to accept, which wraps it in a
 * Connection; readFrom buffers bytes until a whole request has arrived, records it, takes a
 * response from the queue, the handler or a 404, and respond writes it as its mode says.
 * HttpFixture runs only on its thread's event loop, so a waiting test must pump events, as
 * waitForQt does. StreamServer instead runs a blocking poll loop on a thread of its own, which a
 * self-pipe ends, and it counts body bytes in an atomic that the test thread reads.
 */
#include "http_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace svtest {

// Owned by connections_ and deleted only in the fixture's destructor.
struct HttpFixture::Connection {
    int portIndex = 0;
    QPointer<QTcpSocket> socket;
    QByteArray in;
    // Set once a full request is read; any later bytes on that socket are ignored.
    bool answered = false;
    QTimer* trickle = nullptr;
    QByteArray pending;  // what the trickle still has to send
};

namespace {

// Unlisted codes get the generic phrase "Status"; a response's own reason takes precedence over
// it.
QByteArray reasonFor(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// Linear scan; with repeated names the first in sent order wins.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

HttpResponse HttpResponse::ok(const QByteArray& body, const QByteArray& type) {
    HttpResponse r;
    r.body = body;
    r.header("Content-Type", type);
    return r;
}

HttpResponse HttpResponse::withStatus(int code, const QByteArray& body) {
    HttpResponse r;
    r.status = code;
    r.body = body;
    return r;
}

HttpFixture::HttpFixture(int ports, QObject* parent) : QObject(parent) {
    for (int i = 0; i < ports; ++i) {
        auto* server = new QTcpServer(this);
        // Port 0 lets the system choose; port() reads back the number it picked.
        server->listen(QHostAddress(QHostAddress::LocalHost), 0);
        connect(server, &QTcpServer::newConnection, this, [this, i] { accept(i); });
        servers_.push_back(server);
    }
}

HttpFixture::~HttpFixture() {
    for (Connection* c : connections_) {
        if (c->socket) c->socket->abort();
        delete c;
    }
}

quint16 HttpFixture::port(int index) const { return servers_.at(static_cast<std::size_t>(index))->serverPort(); }

QString HttpFixture::base(int index) const { return QStringLiteral("http://127.0.0.1:%1").arg(port(index)); }

void HttpFixture::enqueue(const HttpResponse& response) { queue_.append(response); }

int HttpFixture::openConnections() const {
    int n = 0;
    for (const Connection* c : connections_)
        if (c->socket && c->socket->state() == QAbstractSocket::ConnectedState) ++n;
    return n;
}

bool HttpFixture::waitForRequests(int n, int timeoutMs) {
    return waitForQt([&] { return requestCount() >= n; }, timeoutMs);
}

void HttpFixture::accept(int portIndex) {
    QTcpServer* server = servers_.at(static_cast<std::size_t>(portIndex));
    // Drains every pending socket, since one signal can stand for several connections.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto* c = new Connection;
        c->portIndex = portIndex;
        c->socket = socket;
        connections_.push_back(c);
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { readFrom(c); });
    }
}

void HttpFixture::readFrom(Connection* c) {
    if (!c->socket || c->answered) return;
    c->in += c->socket->readAll();
    // The head ends at the first blank line; until it has arrived, each readyRead only appends.
    const qsizetype headEnd = c->in.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = c->in.left(headEnd).split('\n');
    HttpRequest req;
    req.portIndex = c->portIndex;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    const QByteArray target = first.value(1);
    const qsizetype q = target.indexOf('?');
    req.path = QString::fromUtf8(q < 0 ? target : target.left(q));
    if (q >= 0) {
        req.rawQuery = QString::fromUtf8(target.mid(q + 1));
        req.query.setQuery(req.rawQuery);
    }
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        req.headers.append({name, value});
        // A later Content-Length replaces an earlier one, and a value that is not a number gives
        // 0.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    // Waits for the whole body: with the head ending at 100, 110 bytes read and Content-Length 20,
    // only 6 body bytes are here, so it returns and tries again on the next readyRead.
    if (c->in.size() - (headEnd + 4) < length) return;
    req.body = c->in.mid(headEnd + 4, length);
    c->answered = true;
    // Recorded before responding, so requestCount includes requests whose answer stalls or closes.
    requests_.push_back(req);

    HttpResponse r;
    if (!queue_.isEmpty())
        r = queue_.takeFirst();
    else if (handler_)
        r = handler_(req);
    else
        r = HttpResponse::withStatus(404);
    respond(c, r);
}

void HttpFixture::respond(Connection* c, const HttpResponse& r) {
    QTcpSocket* socket = c->socket;
    if (!socket) return;
    using Mode = HttpResponse::Mode;
    // Writes nothing and leaves the socket open, so it counts in openConnections while the client
    // keeps it.
    if (r.mode == Mode::Stall) return;
    if (r.mode == Mode::Close) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + (r.reason.isEmpty() ? reasonFor(r.status) : r.reason) +
                      "\r\n";
    for (const auto& h : r.headers) head += h.first + ": " + h.second + "\r\n";
    // -2 becomes the body's size; -1 sends no Content-Length, so the close ends the body; any
    // other value is announced as given, even when it differs from the body.
    const qint64 length = r.contentLength == -2 ? r.body.size() : r.contentLength;
    if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Connection: close\r\n\r\n";

    if (r.mode == Mode::StallBody) {
        // Head and the first stallAfter body bytes, then the connection stays open with nothing
        // more.
        socket->write(head + r.body.left(r.stallAfter));
        return;
    }
    if (r.mode == Mode::Trickle) {
        socket->write(head);
        c->pending = r.body;
        c->trickle = new QTimer(this);
        // A trickleBytes of zero or less still sends one byte per tick.
        const int piece = std::max(1, r.trickleBytes);
        connect(c->trickle, &QTimer::timeout, this, [c, piece] {
            // Stops when the client has gone, leaving the rest of the body unsent.
            if (!c->socket || c->socket->state() != QAbstractSocket::ConnectedState) {
                c->trickle->stop();
                return;
            }
            c->socket->write(c->pending.left(piece));
            c->pending.remove(0, piece);
            if (c->pending.isEmpty()) {
                c->trickle->stop();
                c->socket->disconnectFromHost();
            }
        });
        c->trickle->start(r.trickleMs);
        return;
    }
    // The head always says Connection: close, so each connection carries exactly one exchange.
    socket->write(head + r.body);
    socket->disconnectFromHost();
}

struct StreamServer::State {
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<qint64> sent{0};
    std::thread thread;
};

StreamServer::StreamServer(qint64 bytes, bool chunked) : state_(new State) {
    State& s = *state_;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failed step returns early: no thread starts, port_ stays 0, and the destructor closes
    // whatever was opened.
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 4) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(s.wake) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // Takes the State by reference; it lives on the heap until the destructor has joined this
    // thread.
    s.thread = std::thread([&s, bytes, chunked] {
        // Waits for `fd` (or the wake pipe); false when woken to end.
        auto ready = [&s](int fd, short events) {
            pollfd fds[2] = {{fd, events, 0}, {s.wake[0], POLLIN, 0}};
            // A byte on the wake pipe ends the loops, and so does a failed poll.
            return ::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
        };
        while (ready(s.listener, POLLIN)) {
            const int client = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The request head, up to its blank line.
            std::string head;
            char c;
            // Reads one byte at a time so that nothing past the blank line is taken; the request
            // itself is not looked at.
            while (head.find("\r\n\r\n") == std::string::npos && ready(client, POLLIN) && ::read(client, &c, 1) == 1)
                head += c;
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n";
            char number[32];
            if (chunked) {
                // The chunk size goes in hex: 100000 bytes become "186a0".
                std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(bytes));
                answer += std::string("Transfer-Encoding: chunked\r\n\r\n") + number + "\r\n";
            } else {
                std::snprintf(number, sizeof number, "%lld", static_cast<long long>(bytes));
                answer += std::string("Content-Length: ") + number + "\r\n\r\n";
            }
            // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
            // SIGPIPE.
            bool open = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
            static const std::string filler(64 * 1024, 'z');
            qint64 left = bytes;
            // Waits for POLLOUT before each send, so it goes only as fast as the client drains its
            // socket.
            while (open && left > 0 && ready(client, POLLOUT)) {
                const ssize_t n = ::send(client, filler.data(), static_cast<size_t>(std::min<qint64>(left, 65536)),
                                         MSG_NOSIGNAL);
                if (n <= 0) break;
                left -= n;
                s.sent.fetch_add(n);
            }
            // Ends the single chunk and the chunked body only when every byte went out.
            if (open && left == 0 && chunked) ::send(client, "\r\n0\r\n\r\n", 7, MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

StreamServer::~StreamServer() {
    // One byte on the pipe wakes whichever poll the thread is in, and the thread then returns.
    if (state_->wake[1] >= 0) {
        const char end = 'x';
        (void)!::write(state_->wake[1], &end, 1);
    }
    // Joined before the descriptors close, so the thread never polls a closed one.
    if (state_->thread.joinable()) state_->thread.join();
    for (int fd : {state_->listener, state_->wake[0], state_->wake[1]})
        if (fd >= 0) ::close(fd);
    delete state_;
}

QString StreamServer::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

qint64 StreamServer::sentBytes() const { return state_->sent.load(); }

bool waitForQt(const std::function<bool()>& cond, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        // Checks once more at the deadline, so a condition that came true during the last pass
        // still counts.
        if (deadline.hasExpired()) return cond();
        // Pumps events for up to 10 ms, then sleeps 1 ms so the loop does not spin.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace svtest

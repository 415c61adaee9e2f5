#pragma once
// A scripted HTTP server on 127.0.0.1 for the tests of web clients. It listens
// on one or more ports chosen by the system (two give cross-origin cases),
// answers each request with the next queued response (or the handler's), and
// records every request. Responses can stall, trickle their body, announce a
// length, or close without an answer. One request per connection
// ("Connection: close"). Runs on the thread's event loop: tests wait with
// waitFor-style loops that process events.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace svtest {

struct HttpRequest {
    int portIndex = 0;
    QByteArray method;
    QString path;       // without the query
    QUrlQuery query;
    QString rawQuery;
    QList<QPair<QByteArray, QByteArray>> headers;  // as sent
    QByteArray body;
    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct HttpResponse {
    enum class Mode {
        Normal,        // status, headers and body at once
        Stall,         // nothing at all, the connection stays open
        StallBody,     // status, headers and `stallAfter` bytes of the body, then nothing
        Trickle,       // the body in pieces of `trickleBytes` every `trickleMs`
        Close,         // the connection closes without an answer
    };
    int status = 200;
    QByteArray reason;  // default: a fitting one
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Mode mode = Mode::Normal;
    // Content-Length: the body's size; -1 sends none (the body ends with the
    // connection); other values are announced as given.
    qint64 contentLength = -2;  // -2: the body's size
    int stallAfter = 0;
    int trickleBytes = 1024;
    int trickleMs = 5;

    HttpResponse& header(const QByteArray& name, const QByteArray& value) {
        headers.append({name, value});
        return *this;
    }
    static HttpResponse ok(const QByteArray& body, const QByteArray& type = "application/json");
    static HttpResponse withStatus(int code, const QByteArray& body = QByteArray());
};

class HttpFixture : public QObject {
    Q_OBJECT
public:
    explicit HttpFixture(int ports = 1, QObject* parent = nullptr);
    ~HttpFixture() override;

    quint16 port(int index = 0) const;
    // "http://127.0.0.1:<port>"
    QString base(int index = 0) const;

    // Queued responses are used first, in order; then the handler; then 404.
    void enqueue(const HttpResponse& response);
    void setHandler(std::function<HttpResponse(const HttpRequest&)> handler) { handler_ = std::move(handler); }

    const std::vector<HttpRequest>& requests() const { return requests_; }
    int requestCount() const { return static_cast<int>(requests_.size()); }
    // Processes events until n requests arrived or timeoutMs passed.
    bool waitForRequests(int n, int timeoutMs = 10000);
    // Connections that are still open (stalled ones, say).
    int openConnections() const;

private:
    struct Connection;
    void accept(int portIndex);
    void readFrom(Connection* c);
    void respond(Connection* c, const HttpResponse& r);

    std::vector<QTcpServer*> servers_;
    std::vector<HttpRequest> requests_;
    QList<HttpResponse> queue_;
    std::function<HttpResponse(const HttpRequest&)> handler_;
    std::vector<Connection*> connections_;
};

// A server on 127.0.0.1 that answers one request per connection with a body
// of `bytes` filler bytes, written from a thread of its own as fast as the
// client's socket takes them: unlike HttpFixture it goes on while the test's
// event loop is busy, as a hostile server in another process would.
class StreamServer {
public:
    // `chunked`: the body as one chunk of "Transfer-Encoding: chunked"
    // announcing the whole size; else with a Content-Length.
    StreamServer(qint64 bytes, bool chunked);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;
    quint16 port() const { return port_; }
    QString base() const;
    // Body bytes the client has taken so far.
    qint64 sentBytes() const;

private:
    struct State;
    State* state_;
    quint16 port_ = 0;
};

// Processes events until cond is true or timeoutMs passes.
bool waitForQt(const std::function<bool()>& cond, int timeoutMs = 10000);

}  // namespace svtest

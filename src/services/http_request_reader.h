#pragma once
// A bounded HTTP/1.1 request reader: bytes in, whole requests out.
//
// It never holds more than one request head (request line and headers, at
// most `maxHeadBytes`), one body (at most `maxBodyBytes`, whether announced by
// Content-Length or sent in chunks) and the bytes given to it in one call:
// the caller feeds it at most `readChunk` bytes at a time, and only while
// wantsBytes() says so. A request that breaks a limit is refused as soon as
// the limit is known to be broken, before its body is read.
//
// Pure: no I/O, no clock; the connection that owns it does the reading.
#include <QByteArray>
#include <QList>
#include <QPair>

namespace lumen {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent, query included
    int minorVersion = 1; // HTTP/1.x
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent
    QByteArray body;
    bool keepAlive = true; // the connection may carry another request after this one

    // The value of the first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The path of the target, without query or fragment.
    QByteArray path() const;
};

class HttpRequestReader {
public:
    static constexpr qsizetype maxHeadBytes = 16 * 1024;
    static constexpr qsizetype maxBodyBytes = 256 * 1024;
    static constexpr qsizetype readChunk = 16 * 1024;

    enum class Status {
        needMore, // feed more bytes
        complete, // take() the request
        failed,   // refuse with errorStatus() and close the connection
    };

    // Adds bytes received and reads as far as they go.
    Status feed(const QByteArray& bytes);
    // Reads on in what was already fed (after take(), for a next request).
    Status resume();

    // Whether another call of feed() is welcome: false once a request is
    // complete or has failed (until take()), and while the bytes held reach
    // what the current part of the request may take.
    bool wantsBytes() const;
    // Whether the head asked to be told to go on ("Expect: 100-continue")
    // and the body is still to come; cleared by the call.
    bool takeContinueRequest();
    // Whether some bytes of a request have arrived and it is not complete.
    bool inProgress() const { return _state != State::idle || !_buffer.isEmpty(); }

    HttpRequest take();
    int errorStatus() const { return _error; }

private:
    enum class State { idle, head, body, chunkSize, chunkData, chunkDataEnd, trailers, complete, failed };

    Status step();
    Status fail(int status);
    bool parseHead(const QByteArray& head);
    // One line ending in LF (CR before it dropped) from the buffer, or false
    // when none is complete yet.
    bool takeLine(QByteArray& line);
    // Moves up to _remaining buffered bytes into the body; true once none remain.
    bool takeBodyBytes();

    State _state = State::idle;
    QByteArray _buffer;
    HttpRequest _request;
    qsizetype _remaining = 0;    // body bytes still to come (Content-Length or chunk)
    qsizetype _trailerBytes = 0; // bytes of the trailer section so far
    bool _continueRequested = false;
    int _error = 0;
};

} // namespace lumen

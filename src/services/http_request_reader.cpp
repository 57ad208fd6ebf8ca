/*
 * Parses requests with a state machine that keeps its position between calls, so a request may be
 * split at any byte. feed() appends to _buffer and runs step(), which consumes from the front:
 * idle leads to head, and parseHead() then chooses the body, the chunk states or completion. A
 * complete request waits in _request until take() returns the reader to idle; bytes behind it stay
 * in _buffer, where resume() or the next feed() reads them. Errors go through fail(), after which
 * feed() and resume() report the failure without reading on.
 */
#include "services/http_request_reader.h"

namespace lumen {

namespace {

constexpr qsizetype kMaxChunkLine = 1024; // chunk size and its extensions

bool isTokenChar(char c)
{
    if (c >= '0' && c <= '9')
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Tab is let through because header values may contain it. The cast matters where char is signed:
// byte 0xc3 would be -61 there and count as below 0x20.
bool hasControlChars(const QByteArray& s)
{
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

bool isDigits(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Where the head ends: the index of its blank line's first byte and the
// length of the separator, or -1.
qsizetype headEnd(const QByteArray& buffer, qsizetype& separator)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    // The earlier separator wins. The index excludes the last header's line ending, so splitting
    // the head yields no empty last line. "GET / HTTP/1.1\n\nab\r\n\r\n" has lf 14 and crlf 18, so
    // the head ends at 14.
    if (crlf >= 0 && (lf < 0 || crlf + 1 <= lf)) {
        separator = 4;
        return crlf;
    }
    if (lf >= 0) {
        separator = 2;
        return lf;
    }
    return -1;
}

} // namespace

// A header sent with an empty value gives the same result as one that is absent.
QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray HttpRequest::path() const
{
    // Takes whichever of the two marks comes first: "/a?b#c" and "/a#b?c" both give "/a".
    qsizetype end = target.size();
    for (char stop : {'?', '#'}) {
        const qsizetype i = target.indexOf(stop);
        if (i >= 0 && i < end)
            end = i;
    }
    return target.left(end);
}

HttpRequestReader::Status HttpRequestReader::feed(const QByteArray& bytes)
{
    // Bytes given while a request is complete are not stored, so feeding without asking
    // wantsBytes() first would lose the start of the next request.
    if (_state == State::complete)
        return Status::complete;
    if (_state == State::failed)
        return Status::failed;
    _buffer += bytes;
    return step();
}

HttpRequestReader::Status HttpRequestReader::resume()
{
    if (_state == State::complete)
        return Status::complete;
    if (_state == State::failed)
        return Status::failed;
    return step();
}

bool HttpRequestReader::wantsBytes() const
{
    switch (_state) {
    case State::idle:
    case State::head:
        return _buffer.size() <= maxHeadBytes + 4;
    case State::body:
    case State::chunkData:
        return _buffer.size() < _remaining;
    case State::chunkSize:
    case State::chunkDataEnd:
    case State::trailers:
        return _buffer.size() < readChunk;
    case State::complete:
    case State::failed:
        return false;
    }
    return false;
}

bool HttpRequestReader::takeContinueRequest()
{
    const bool asked = _continueRequested;
    _continueRequested = false;
    return asked;
}

HttpRequest HttpRequestReader::take()
{
    // _buffer is left alone because it may already hold the start of a next request. Resetting
    // _trailerBytes keeps the trailers of one request from counting against the next.
    HttpRequest r = std::move(_request);
    _request = HttpRequest{};
    _state = State::idle;
    _remaining = 0;
    _trailerBytes = 0;
    _continueRequested = false;
    return r;
}

HttpRequestReader::Status HttpRequestReader::fail(int status)
{
    _state = State::failed;
    _error = status;
    // The rest of the input is dropped because after a broken request nothing tells where the next
    // one would begin.
    _buffer.clear();
    _request = HttpRequest{};
    _continueRequested = false;
    return Status::failed;
}

bool HttpRequestReader::takeLine(QByteArray& line)
{
    const qsizetype lf = _buffer.indexOf('\n');
    if (lf < 0)
        return false;
    line = _buffer.left(lf);
    if (line.endsWith('\r'))
        line.chop(1);
    _buffer.remove(0, lf + 1);
    return true;
}

bool HttpRequestReader::takeBodyBytes()
{
    const qsizetype n = std::min(_remaining, _buffer.size());
    _request.body += QByteArrayView(_buffer.constData(), n);
    _buffer.remove(0, n);
    _remaining -= n;
    return _remaining == 0;
}

HttpRequestReader::Status HttpRequestReader::step()
{
    // Each break leaves the switch and goes round again in the state now set, so one feed() can
    // take in many chunks; the loop ends only by returning a status.
    for (;;) {
        switch (_state) {
        case State::idle: {
            // Blank lines before a request line are tolerated.
            qsizetype skip = 0;
            while (skip < _buffer.size() && (_buffer[skip] == '\r' || _buffer[skip] == '\n'))
                ++skip;
            _buffer.remove(0, skip);
            if (_buffer.isEmpty())
                return Status::needMore;
            _state = State::head;
            break;
        }
        case State::head: {
            qsizetype separator = 0;
            const qsizetype end = headEnd(_buffer, separator);
            if (end < 0) {
                if (_buffer.size() > maxHeadBytes)
                    return fail(431);
                return Status::needMore;
            }
            // Checked again for a head that arrived whole. The separator counts, so an end at
            // 16380 with 4 separator bytes just fits, and 16381 gives 431.
            if (end + separator > maxHeadBytes)
                return fail(431);
            const QByteArray head = _buffer.left(end);
            _buffer.remove(0, end + separator);
            if (!parseHead(head))
                return Status::failed;
            break;
        }
        case State::body:
            if (!takeBodyBytes())
                return Status::needMore;
            _state = State::complete;
            break;
        case State::chunkSize: {
            QByteArray line;
            if (!takeLine(line)) {
                if (_buffer.size() > kMaxChunkLine)
                    return fail(400);
                return Status::needMore;
            }
            if (line.size() > kMaxChunkLine)
                return fail(400);
            const qsizetype semicolon = line.indexOf(';');
            // Extensions after the semicolon are ignored: "1a;x=y" is a chunk of 26 bytes. Eight
            // hex digits are at most 4294967295, which fits 64 bits; longer numbers are refused as
            // too large without being converted.
            const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
            if (digits.isEmpty() || digits.size() > 8)
                return fail(digits.size() > 8 ? 413 : 400);
            bool ok = false;
            const qsizetype size = digits.toLongLong(&ok, 16);
            if (!ok || size < 0)
                return fail(400);
            if (size == 0) {
                _state = State::trailers;
                break;
            }
            // Refused before any of the chunk is added to the body. With an empty body, size 40000
            // (262144 bytes) just fits; a further chunk of 1 byte gives 413.
            if (_request.body.size() + size > maxBodyBytes)
                return fail(413);
            _remaining = size;
            _state = State::chunkData;
            break;
        }
        case State::chunkData:
            if (!takeBodyBytes())
                return Status::needMore;
            _state = State::chunkDataEnd;
            break;
        case State::chunkDataEnd: {
            QByteArray line;
            if (!takeLine(line)) {
                if (_buffer.size() > 2)
                    return fail(400);
                return Status::needMore;
            }
            if (!line.isEmpty())
                return fail(400);
            _state = State::chunkSize;
            break;
        }
        case State::trailers: {
            QByteArray line;
            if (!takeLine(line)) {
                if (_trailerBytes + _buffer.size() > maxHeadBytes)
                    return fail(431);
                return Status::needMore;
            }
            // The total covers the whole section, so many short lines meet the same limit as one
            // long one. A line ending counts as two bytes even if only LF was sent.
            _trailerBytes += line.size() + 2;
            if (_trailerBytes > maxHeadBytes)
                return fail(431);
            if (line.isEmpty())
                _state = State::complete; // trailer fields are read and dropped
            break;
        }
        case State::complete:
            return Status::complete;
        case State::failed:
            return Status::failed;
        }
    }
}

bool HttpRequestReader::parseHead(const QByteArray& head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);

    // Request line: METHOD SP target SP HTTP/1.x
    const QList<QByteArray> parts = lines.value(0).split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || hasControlChars(parts[1])) {
        fail(400);
        return false;
    }
    if (parts[2] == "HTTP/1.1") {
        _request.minorVersion = 1;
    } else if (parts[2] == "HTTP/1.0") {
        _request.minorVersion = 0;
    } else {
        fail(parts[2].startsWith("HTTP/") ? 505 : 400);
        return false;
    }
    _request.method = parts[0];
    _request.target = parts[1];

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // The index is -1 without a colon and 0 with an empty name, and both are refused. Only the
        // CR at the line's end was chopped, so one left inside it fails hasControlChars().
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no blank before the colon.
        if (colon <= 0 || !isToken(line.left(colon)) || hasControlChars(line)) {
            fail(400);
            return false;
        }
        _request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    // Body framing: Content-Length or chunked, never both.
    bool chunked = false;
    bool haveLength = false;
    qsizetype length = 0;
    for (const auto& [key, value] : _request.headers) {
        if (key.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            // A second "chunked" gives 400; a value such as "gzip, chunked" gives 501, since plain
            // chunked framing is the only coding read here.
            if (chunked || value.trimmed().toLower() != "chunked") {
                fail(value.trimmed().toLower() == "chunked" ? 400 : 501);
                return false;
            }
            chunked = true;
        } else if (key.compare("content-length", Qt::CaseInsensitive) == 0) {
            if (!isDigits(value)) {
                fail(400);
                return false;
            }
            // Digits beyond what the limit allows need no exact value.
            const qsizetype n = value.size() > 12 ? maxBodyBytes + 1 : value.toLongLong();
            // Equal repeats are accepted. Two different overlong values have both become
            // maxBodyBytes + 1, so they pass here and end in 413 below; up to 12 digits convert
            // without overflow.
            if (haveLength && n != length) {
                fail(400);
                return false;
            }
            haveLength = true;
            length = n;
        }
    }
    if (chunked && haveLength) {
        fail(400);
        return false;
    }
    if (haveLength && length > maxBodyBytes) {
        fail(413);
        return false;
    }

    // Persistence: HTTP/1.1 unless "close", HTTP/1.0 only with "keep-alive".
    _request.keepAlive = _request.minorVersion >= 1;
    for (const auto& [key, value] : _request.headers) {
        if (key.compare("connection", Qt::CaseInsensitive) != 0)
            continue;
        // Options apply in order. With HTTP/1.1 nothing undoes "close"; with HTTP/1.0 the last of
        // the two words decides.
        for (const QByteArray& option : value.split(',')) {
            const QByteArray o = option.trimmed().toLower();
            if (o == "close")
                _request.keepAlive = false;
            else if (o == "keep-alive" && _request.minorVersion == 0)
                _request.keepAlive = true;
        }
    }

    const bool bodyComing = chunked || length > 0;
    // HTTP/1.0 has no interim answers, so an Expect header is ignored there, as it is on a request
    // without a body.
    _continueRequested = bodyComing && _request.minorVersion >= 1 &&
                         _request.header("expect").trimmed().toLower() == "100-continue";
    if (chunked) {
        _state = State::chunkSize;
    } else if (length > 0) {
        _remaining = length;
        _state = State::body;
    } else {
        _state = State::complete;
    }
    return true;
}

} // namespace lumen

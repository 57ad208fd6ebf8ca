#pragma once
// Captures what the process writes to standard output (the debug console,
// where every log line also goes) and picks out the application log lines.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace testsupport {

class StdoutCapture {
public:
    StdoutCapture()
    {
        flushAll();
        _file = std::tmpfile();
        _saved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(_file), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }

    // Stops capturing (idempotent) and returns everything captured.
    QString finish()
    {
        restore();
        return _text;
    }

    // Everything captured so far, capture going on.
    QString peek()
    {
        flushAll();
        return readAll();
    }

    // The messages of the log lines with the given tag, in order:
    // "[YYYY-MM-DD HH:MM:SS] [tag] message" gives "message".
    static QStringList logMessages(const QString& text, const QString& tag)
    {
        static const QRegularExpression line(
            QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[([^\\]]*)\\] (.*)$"));
        QStringList out;
        for (const QString& l : text.split(QLatin1Char('\n'))) {
            const auto m = line.match(l);
            if (m.hasMatch() && m.captured(1) == tag)
                out << m.captured(2);
        }
        return out;
    }

private:
    static void flushAll()
    {
        std::cout.flush();
        std::fflush(nullptr);
    }
    QString readAll()
    {
        std::fflush(_file);
        const long size = std::ftell(_file);
        QByteArray bytes(size < 0 ? 0 : size, '\0');
        std::rewind(_file);
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), _file);
        bytes.resize(static_cast<qsizetype>(got));
        std::fseek(_file, 0, SEEK_END);
        return QString::fromUtf8(bytes);
    }
    void restore()
    {
        if (_saved < 0)
            return;
        flushAll();
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
        _saved = -1;
        _text = readAll();
        std::fclose(_file);
        // Show the captured output as well, so a failing test's log is visible.
        std::fwrite(_text.toUtf8().constData(), 1, _text.toUtf8().size(), stdout);
        std::fflush(stdout);
    }

    std::FILE* _file = nullptr;
    int _saved = -1;
    QString _text;
};

} // namespace testsupport

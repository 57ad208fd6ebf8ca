/*
 * Turns the received bytes of a signalling request into parsed JSON plus the PIN guess it carries.
 * Both parsers run the same chain: convert to UTF-8, parse, insist on an object, then pick members
 * out of it. The first step that fails throws, and nothing half-read is returned.
 */
#include "services/signal_bodies.h"

#include <QList>
#include <QStringDecoder>
#include <stdexcept>

namespace lumen {

QByteArray bodyAsUtf8(const QByteArray& body, const QByteArray& contentType)
{
    // Content-Type: type/subtype; param=value; charset="name"
    const QList<QByteArray> parts = contentType.split(';');
    // Part 0 is the media type, so parameters start at 1. The first charset parameter decides; a
    // later one is not looked at.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray name = param.mid(eq + 1).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        const QByteArray lower = name.toLower();
        if (lower == "utf-8" || lower == "utf8")
            return body;
        QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
        if (!decoder.isValid())
            throw std::runtime_error("unsupported character set");
        // Qt decodes lazily, while the QString is being built, so hasError() means something only
        // after this line.
        const QString text = decoder.decode(body);
        if (decoder.hasError())
            throw std::runtime_error("body is not valid in its character set");
        return text.toUtf8();
    }
    return body;
}

namespace {

QByteArray guessOf(const protocol::Json& object)
{
    const auto it = object.find("pin");
    if (it == object.end())
        return {};
    // Dumping the value keeps its type visible: the text "1234" keeps its quotes, the number 1234
    // has none, so the two are different guesses.
    return protocol::dump(*it);
}

} // namespace

SignalBody parseExchangeBody(const QByteArray& body, const QByteArray& contentType)
{
    SignalBody b;
    b.json = protocol::requireObject(protocol::parseJson(bodyAsUtf8(body, contentType)));
    b.guess = guessOf(b.json);
    return b;
}

CandidateBody parseCandidateBody(const QByteArray& body, const QByteArray& contentType)
{
    CandidateBody b;
    b.json = protocol::requireObject(protocol::parseJson(bodyAsUtf8(body, contentType)));
    b.fields = protocol::parseCandidateFields(b.json);
    b.guess = guessOf(b.json);
    return b;
}

} // namespace lumen

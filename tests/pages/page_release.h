#pragma once
// The home page hands its server, client and renderer a release that runs on
// after the page is gone (they delete themselves at its end). The next test
// binds the same fixed ports, so a test's end waits for that release.
#include "pages/screen_share_page.h"
#include "rtc/rtc.h"
#include "services/screen_client.h"
#include "services/screen_server.h"
#include "support/async_test.h"

#include <QCoreApplication>
#include <QPointer>
#include <array>

namespace pagetest {

using Services = std::array<QPointer<QObject>, 3>;

// The page's services, watched; call before the page goes.
inline Services releasedLater(lumen::ScreenShareHomePageState* page)
{
    if (!page)
        return {};
    return {QPointer<QObject>(page->server()), QPointer<QObject>(page->client()),
            QPointer<QObject>(page->renderer())};
}

// Runs the event loop until every watched service has deleted itself.
inline bool released(const Services& services, int timeoutMs = 15000)
{
    return testsupport::waitUntil(
        [&] {
            // Deletions posted from the nested loops of earlier awaits.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            for (const auto& s : services)
                if (s)
                    return false;
            return true;
        },
        timeoutMs);
}

} // namespace pagetest

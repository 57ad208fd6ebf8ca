// Quitting at any moment is clean, also while the engine is still warming up
// on its own thread when the program ends.
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

TEST(Quit, EndsCleanlyAtAnyMomentOfTheWarmUp)
{
    // From at once to well past the warm-up on a slow machine; both ways
    // out of the program.
    for (const char* how : {"quit", "exit"}) {
        for (int ms : {0, 1, 5, 20, 50, 100, 200, 400, 800, 1600, 3000}) {
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            probe.start(QStringLiteral(LUMEN_QUIT_PROBE), {QString::number(ms), QString::fromLatin1(how)});
            ASSERT_TRUE(probe.waitForStarted(30000));
            ASSERT_TRUE(probe.waitForFinished(120000)) << how << " after " << ms << " ms: still running";
            EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit)
                << how << " after " << ms << " ms: crashed\n" << probe.readAll().toStdString();
            EXPECT_EQ(probe.exitCode(), 0) << how << " after " << ms << " ms\n" << probe.readAll().toStdString();
        }
    }
}

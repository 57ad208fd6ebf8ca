#include "utils/log.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Widget tests draw offscreen unless a display was chosen on purpose.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // What the program keeps in the user's settings stays with this run.
    QTemporaryDir config;
    if (config.isValid())
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    // Lines reach the console and the log as the program's do.
    lumen::installLogHandler();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // A run that skipped tests and failed none exits 77, which CTest reports
    // as skipped (SKIP_RETURN_CODE): skipped tests never read as passed.
    if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return 77;
    return rc;
}

// Every engine test process waits for the engine's warm-up before it ends:
// a process that ends while the warm-up still makes its DTLS certificate (on
// a thread of its own) crashes in OpenSSL's exit handlers, even though its
// test passed. Each local test runs in a process of its own, so many end
// within the warm-up.
#include "rtc/rtc.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

namespace {

class WarmUpBeforeExit : public ::testing::Environment {
public:
    void TearDown() override { testsupport::runTask(lumen::rtc::warmedUp()); }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new WarmUpBeforeExit);

} // namespace

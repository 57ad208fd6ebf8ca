// The coroutine forms that src/utils/async.h allows, on this compiler: every
// temporary and local made around a co_await is destroyed exactly once,
// whether the awaited task succeeds or fails after it suspended. (The form it
// forbids, braces inside the co_await expression, is not here: with GCC 12
// it frees the same memory twice. scripts/check-rules.sh keeps it out.)
#include "support/async_test.h"
#include "utils/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace lumen;
using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

int g_made = 0, g_destroyed = 0;

// Counts itself; a member that owns memory, as a QString or JSON would.
struct Counted {
    std::string text = std::string(64, 'x');
    Counted() { ++g_made; }
    Counted(const Counted& o) : text(o.text) { ++g_made; }
    Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++g_made; }
    ~Counted() { ++g_destroyed; }
};
struct Aggregate {
    Counted part;
    int n = 0;
};
struct WithConstructor {
    Counted part;
    explicit WithConstructor(Counted c) : part(std::move(c)) {}
};

template <typename T>
QCoro::Task<int> later(T, bool fail)
{
    co_await sleepFor(1ms);
    if (fail)
        throw std::runtime_error("failed after it suspended");
    co_return 1;
}

QCoro::Task<> awaitedDirectly(bool fail)
{
    co_await later(Counted(), fail);
}
QCoro::Task<> aggregateLocal(bool fail)
{
    const Aggregate value {Counted(), 2};
    co_await later(value, fail);
}
QCoro::Task<> aggregateInANamedTask(bool fail)
{
    auto task = later(Aggregate {Counted(), 2}, fail);
    co_await std::move(task);
}
QCoro::Task<> constructorInTheAwait(bool fail)
{
    co_await later(WithConstructor(Counted()), fail);
}
QCoro::Task<> listInTheBody(bool fail)
{
    const std::vector<std::string> words {std::string(64, 'a'), std::string(64, 'b')};
    co_await later(Counted(), fail);
    const std::vector<std::string> more {words.front(), std::string(64, 'c')};
    (void)more;
}

struct Form {
    const char* name;
    std::function<QCoro::Task<>(bool)> body;
};

} // namespace

TEST(CoroutineRules, AllowedFormsDestroyEachTemporaryOnce)
{
    const Form forms[] = {
        {"awaited directly", awaitedDirectly},
        {"aggregate local", aggregateLocal},
        {"aggregate in a named task", aggregateInANamedTask},
        {"constructor in the await", constructorInTheAwait},
        {"braced list in the body", listInTheBody},
    };
    for (const Form& form : forms) {
        for (const bool fail : {false, true}) {
            g_made = g_destroyed = 0;
            bool threw = false;
            try {
                runTask(form.body(fail));
            } catch (const std::runtime_error&) {
                threw = true;
            }
            EXPECT_EQ(threw, fail) << form.name;
            EXPECT_GT(g_made, 0) << form.name;
            EXPECT_EQ(g_destroyed, g_made) << form.name << (fail ? ", failing" : ", succeeding");
        }
    }
}

// The context step of start-up: the context is built on its own thread with an 8 MiB stack, and a
// builder that throws ends the process with one line on standard error and exit code 101.
#include "src/app/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace {

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack_size = 0;
    bool other_thread = false;
    auto caller = pthread_self();
    auto context = app::build_context_on_thread([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
        platform::AppContext built;
        built.config.identifier = "app.quorel.test";
        return built;
    });
    EXPECT_EQ(context.config.identifier, "app.quorel.test");
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack_size, app::CONTEXT_THREAD_STACK_BYTES);
}

TEST(ContextThreadDeathTest, ThrowingBuilderExitsWith101)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole standard error, compared as text: a regular expression here would go through
    // glibc's regexec, whose lock the parent waits on for ever under AddressSanitizer.
    EXPECT_EXIT(app::build_context_on_thread([]() -> platform::AppContext { throw std::runtime_error("out of memory"); }),
                ::testing::ExitedWithCode(101),
                ::testing::Eq("the generated application context panicked during its creation: out of memory\n"));
}

} // namespace

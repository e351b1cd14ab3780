// The sound server's errors as both PulseAudio backends report them.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/pulse_context.h"

using namespace vesko;

// A failure never reads as "OK": a context with no error of its own to tell (one that
// never connected, or a wait that ran out) and no context at all both give the unknown error.
TEST(PulseErrors, AFailureWithoutAnErrorCodeIsUnknownNotOk) {
    pa_mainloop* loop = pa_mainloop_new();
    ASSERT_NE(loop, nullptr);
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "vesko test");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(pa_context_errno(ctx), PA_OK);
    const std::string unknown = pa_strerror(PA_ERR_UNKNOWN);
    EXPECT_EQ(pulse::error(ctx, "connect to the sound server").full(), "connect to the sound server: " + unknown);
    EXPECT_EQ(pulse::error(nullptr, "GetBuffer").full(), "GetBuffer: " + unknown);
    pulse::release(nullptr, ctx);
    pa_mainloop_free(loop);
}

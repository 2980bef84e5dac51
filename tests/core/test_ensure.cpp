/*
 * Checks the ENSURE macro: the exact text of its error, the type it throws and that it evaluates
 * its condition once. Each message case holds a call that must fail, and failure_message runs it
 * and returns what the exception says. The expected text is put together from at(), which gives
 * the file and line, and the tail stored with the case.
 */
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>
#include <range/v3/algorithm/all_of.hpp>

#include "ensure.h"

namespace {

// Code that catches std::runtime_error must also catch a failed check.
static_assert(std::is_base_of_v<std::runtime_error, ensure_error>);
static_assert(!std::is_default_constructible_v<ensure_error>);

// The message of the ensure_error that call throws, caught as a std::exception.
std::string failure_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        // The cast proves the dynamic type, since any other standard exception would land in this
        // handler too.
        EXPECT_NE(dynamic_cast<const ensure_error*>(&e), nullptr);
        return e.what();
    }
    // Reached only if nothing was thrown; the test is then marked as failed and goes on with an
    // empty message.
    ADD_FAILURE() << "the check held";
    return {};
}

std::string at(int line) { return std::string("Condition failed at ") + __FILE__ + ":" + std::to_string(line) + ": "; }

TEST(Ensure, MessageNamesFileLineConditionAndExplanation) {
    const boost::uuids::uuid x_request_id = boost::uuids::nil_uuid();
    const std::vector<float> rng = {1.f, 2.5f};
    const std::string text = "{}";
    struct Case {
        int line;
        std::function<void()> call;
        std::string tail;
    };
    // Each check stands on the line that __LINE__ records beside it.
    const std::vector<Case> cases = {
        {__LINE__, [&] { ENSURE(!x_request_id.is_nil(), "Nil x-request-id: probably missing explicit UUID constructor."); },
         "`!x_request_id.is_nil()` (Nil x-request-id: probably missing explicit UUID constructor.)"},
        {__LINE__, [&] { ENSURE(!x_request_id.is_nil()); }, "`!x_request_id.is_nil()`"},
        {__LINE__, [&] { ENSURE(ranges::all_of(rng, [](float f) { return f <= 2.f; })); },
         "`ranges::all_of(rng, [](float f) { return f <= 2.f; })`"},
        {__LINE__, [&] { ENSURE(text != "{}", "Braces {} in the explanation"); },
         "`text != \"{}\"` (Braces {} in the explanation)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(failure_message(c.call), at(c.line) + c.tail);
    }
}

TEST(Ensure, EvaluatesTheConditionOnce) {
    int evaluations = 0;
    EXPECT_NO_THROW(ENSURE(++evaluations == 1));
    EXPECT_EQ(evaluations, 1);
    // The counter becomes 2, so the check fails, and it must still be 2 afterwards: building the
    // message uses the condition's text and does not run it again.
    EXPECT_THROW(ENSURE(++evaluations == 1, "second"), std::runtime_error);
    EXPECT_EQ(evaluations, 2);
}

}  // namespace

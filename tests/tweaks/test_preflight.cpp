// The checker's preflight (addrlib-check --game) on the game build the plugin was made
// for: it reads this program as a file and finds every feature's slots and sites as the
// plugin does.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "Preflight.h"

TEST(Preflight, OnTheModelledGameEveryFeatureInstalls)
{
	const auto result = vh::test::preflight_this_game();
	const auto text = fmt::format("{}", fmt::join(result.lines, "\n"));
	fmt::print("{}\n", text);
	EXPECT_EQ(result.exit_code, 0u) << text;
	ASSERT_FALSE(result.lines.empty());
	EXPECT_TRUE(result.lines.front().ends_with("(version 1.15.216.0, from its version resource)")) << text;
	EXPECT_EQ(result.lines.back(), "Verdict: all features install") << text;
	for (const auto* key : { "bCacheEditorIDs", "bSkipJailOnPayFine", "bGrabWithoutStealing", "bDontPickupReadBooks",
			 "bDisableSpaceshipDockingIMOD" }) {
		EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), fmt::format("  {}: installs", key)), result.lines.end())
			<< key << "\n"
			<< text;
	}
}

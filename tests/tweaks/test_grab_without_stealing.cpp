// Grab without stealing: the grab routine (102774) receives true from its patched call,
// whatever it passes and whatever the game's own check would have said.

#include <gtest/gtest.h>

#include "Game/Points.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	// gameAnswer is what the displaced check would return if it were still reached.
	struct GrabCase
	{
		bool gameAnswer;
		std::uint64_t arguments[4];
	};

	class Grab : public testing::TestWithParam<GrabCase>
	{
	protected:
		void SetUp() override
		{
			ASSERT_NE(tweaks::installed_plugin(), nullptr);
			tweak_game().reset();
		}
	};

	TEST_P(Grab, RoutineReceivesTrueAndTheDisplacedCheckIsNotCalled)
	{
		const auto& c = GetParam();
		auto& game = tweak_game();
		// With the game's answer set to false, a true result can only come from the replacement.
		// Where it is true, the result proves nothing by itself, and the empty record of checks
		// shows that the game's own one did not run.
		game.stealCheckResult = c.gameAnswer;
		EXPECT_TRUE(grab(c.arguments[0], c.arguments[1], c.arguments[2], c.arguments[3]));
		EXPECT_TRUE(game.stealChecks.empty());
	}

	// The arguments run from all zero to all ones and include a lone top bit, so a result that
	// depended on them would show.
	INSTANTIATE_TEST_SUITE_P(Arguments, Grab,
		testing::Values(GrabCase{ false, { 0, 0, 0, 0 } }, GrabCase{ true, { 0, 0, 0, 0 } },
			GrabCase{ false, { ~0ull, ~0ull, ~0ull, ~0ull } }, GrabCase{ false, { 0x1000, 1, 0, 0xFFFF'FFFF } },
			GrabCase{ true, { 0x7FFF'0000'0000, 0, 1, 0x8000'0000'0000'0000 } }));

	TEST(GrabSite, CallGoesThroughAThunkToThePlugin)
	{
		const auto plugin = tweaks::installed_plugin();
		ASSERT_NE(plugin, nullptr);

		const auto& site = patch_site(Game::Grab::stealCheckCall.function);
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site.address), 0xE8);
		const auto thunk = tweaks::read_thunk(rel32_target(site.address));
		EXPECT_TRUE(thunk.wellFormed);
		EXPECT_TRUE(tweaks::inside_module(plugin->module(), thunk.destination));
		// Calls the replacement directly, with no arguments set up: it must answer true without
		// relying on any.
		EXPECT_TRUE(reinterpret_cast<bool (*)()>(thunk.destination)());
	}
}

// Skip jail on paying a fine, through the three patched routes of the stand-in game: the
// virtual call through slot 330, the direct call in 66511 and the tail jump in 117940,
// which all reach the game's one fine payment.

#include <gtest/gtest.h>

#include "Game/Points.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	struct FineCase
	{
		FineRoute route;
		bool mayGoToJail;   // the game query's answer
		bool goToJail;      // what the caller asks for
		bool flag;
	};

	std::string fine_case_name(const testing::TestParamInfo<FineCase>& info)
	{
		const auto& c = info.param;
		return tweaks::to_string(c.route) + (c.mayGoToJail ? "_QueryTrue" : "_QueryFalse") + (c.goToJail ? "_JailTrue" : "_JailFalse") +
			(c.flag ? "_FlagTrue" : "_FlagFalse");
	}

	std::vector<FineCase> fine_cases()
	{
		std::vector<FineCase> cases;
		for (const auto route : { FineRoute::table, FineRoute::call, FineRoute::jump }) {
			for (const bool query : { false, true }) {
				for (const bool jail : { false, true }) {
					cases.push_back({ route, query, jail, jail != query });
				}
			}
		}
		return cases;
	}

	class PayFine : public testing::TestWithParam<FineCase>
	{
	protected:
		void SetUp() override
		{
			plugin = tweaks::installed_plugin();
			ASSERT_NE(plugin, nullptr);
			tweak_game().reset();
		}

		StandInHost* plugin = nullptr;
	};

	TEST_P(PayFine, FlagPassesOnlyWhenTheQueryAllowsAndEverythingElsePassesUnchanged)
	{
		const auto& c = GetParam();
		auto& game = tweak_game();
		game.mayGoToJail = c.mayGoToJail;
		game.fineResult = 0xFFFF'0000'8000'0000 | static_cast<std::uint64_t>(c.route);

		alignas(16) std::uint8_t payer[64]{};
		const std::uint64_t value = 0x8000'0000'0000'0000 | (static_cast<std::uint64_t>(c.goToJail) << 40) | 0xFEED;

		for (int payment = 1; payment <= 2; ++payment) {
			SCOPED_TRACE(payment);
			EXPECT_EQ(pay_fine(c.route, payer, value, c.goToJail, c.flag), game.fineResult);

			// The query runs on every payment, with the payer and true.
			ASSERT_EQ(game.jailQueries.size(), static_cast<std::size_t>(payment));
			EXPECT_EQ(game.jailQueries.back().payer, payer);
			EXPECT_TRUE(game.jailQueries.back().argument);

			// Every route ends, once, in the game's fine payment: where it ended before.
			ASSERT_EQ(game.fineCalls.size(), static_cast<std::size_t>(payment));
			const auto& call = game.fineCalls.back();
			EXPECT_EQ(call.payer, payer);
			EXPECT_EQ(call.value, value);
			EXPECT_EQ(call.goToJail, c.mayGoToJail && c.goToJail);
			EXPECT_EQ(call.flag, c.flag);
		}
	}

	INSTANTIATE_TEST_SUITE_P(Routes, PayFine, testing::ValuesIn(fine_cases()), fine_case_name);

	// Each route has a replacement of its own, so that each can hand on to what that
	// route reached before: the call and the jump each lead to a thunk of their own, and
	// the three replacements are three functions of the plugin.
	TEST(PayFineSites, EachRouteLeadsToAReplacementOfItsOwn)
	{
		const auto plugin = tweaks::installed_plugin();
		ASSERT_NE(plugin, nullptr);

		const auto& call = patch_site(Game::PayFine::directCall.function);
		const auto& jump = patch_site(Game::PayFine::tailJump.function);
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(call.address), 0xE8);
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(jump.address), 0xE9);

		const auto callThunk = rel32_target(call.address);
		const auto jumpThunk = rel32_target(jump.address);
		EXPECT_NE(callThunk, call.originalTarget);
		EXPECT_NE(jumpThunk, jump.originalTarget);
		EXPECT_NE(callThunk, jumpThunk);

		const auto slot = player_table_slot(Game::PayFine::slot);
		const auto byCall = tweaks::read_thunk(callThunk);
		const auto byJump = tweaks::read_thunk(jumpThunk);
		EXPECT_TRUE(byCall.wellFormed) << tweaks::hex_bytes(callThunk, 14);
		EXPECT_TRUE(byJump.wellFormed) << tweaks::hex_bytes(jumpThunk, 14);
		for (const auto replacement : { slot, byCall.destination, byJump.destination }) {
			EXPECT_TRUE(tweaks::inside_module(plugin->module(), replacement));
		}
		EXPECT_NE(byCall.destination, slot);
		EXPECT_NE(byJump.destination, slot);
		EXPECT_NE(byCall.destination, byJump.destination);
	}
}

// The stand-in game's shapes: each patched instruction sits at the game's offset with the
// game's opcode and target, the table is read-only and holds the game's functions, and
// the IDs resolve to them. The tweak tests rely on these, so they are checked unpatched.

#include <gtest/gtest.h>

#include "GameIds.h"
#include "Game/Points.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	// Both the game's code and the records in tweak_game() are shared by the whole process, so the
	// fixture guards the two before each test.
	class StandInGame : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// GTEST_SKIP returns from SetUp and the test body is then not run, so the checks below
			// never read bytes that the plugin has already changed.
			if (tweaks::installed_in_this_process()) {
				GTEST_SKIP() << "the plugin is already installed in this process";
			}
			tweak_game().reset();
		}
	};

	TEST_F(StandInGame, InstructionsSitAtTheGameOffsetsWithTheirOpcodesAndTargets)
	{
		const std::pair<Game::Site, std::uint8_t> plugin_view[] = {
			{ Game::PayFine::directCall, 0xE8 },
			{ Game::PayFine::tailJump, 0xE9 },
			{ Game::Grab::stealCheckCall, 0xE8 },
			{ Game::Docking::modifierCall, 0xE8 },
		};
		for (const auto& [where, opcode] : plugin_view) {
			SCOPED_TRACE(where.function);
			const auto& site = patch_site(where.function);
			EXPECT_EQ(site.offset, where.offset);
			EXPECT_EQ(site.opcode, opcode);
			EXPECT_EQ(site.label, site.address);
			EXPECT_EQ(reinterpret_cast<std::uintptr_t>(game_address(site.function)) + site.offset, site.address);
			EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site.address), opcode);
			// The displacement counts from the end of the five-byte instruction: at 0x1000, a
			// displacement of 0x20 leads to 0x1025.
			EXPECT_EQ(rel32_target(site.address), site.originalTarget);
		}
		// As in the game, the call and the jump reach the fine payment that slot 330 holds.
		EXPECT_EQ(patch_site(Game::PayFine::directCall.function).originalTarget, original_pay_fine());
		EXPECT_EQ(patch_site(Game::PayFine::tailJump.function).originalTarget, original_pay_fine());
	}

	TEST_F(StandInGame, PlayerTableIsReadOnlyAndHoldsTheGameFunctions)
	{
		const auto table = player_table();
		EXPECT_EQ(game_address(Game::playerTable), table);
		EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table) % 8, 0u);
		EXPECT_EQ(player_table_slot(Game::PayFine::slot), original_pay_fine());
		EXPECT_EQ(player_table_slot(Game::PickUp::slot), original_pick_up());

		MEMORY_BASIC_INFORMATION region{};
		ASSERT_NE(::VirtualQuery(table, &region, sizeof(region)), 0u);
		// The comparison is exact, so a plainly writable page fails, and so does one with a
		// modifier bit such as PAGE_GUARD.
		EXPECT_TRUE(region.Protect == PAGE_READONLY || region.Protect == PAGE_WRITECOPY) << region.Protect;
	}

	TEST_F(StandInGame, RoutinesHandTheirArgumentsOnUnpatched)
	{
		auto& game = tweak_game();
		int payer = 0;
		// The value has its top bit set, so a route that cut it to 32 bits would record 7.
		EXPECT_EQ(pay_fine_by_call(&payer, 0x8000'0000'0000'0007, true, false), default_fine_result);
		EXPECT_EQ(pay_fine_by_jump(&payer, 9, false, true), default_fine_result);
		EXPECT_EQ(pay_fine_through_table(&payer, 11, true, true), default_fine_result);
		ASSERT_EQ(game.fineCalls.size(), 3u);
		EXPECT_EQ(game.fineCalls[0].payer, &payer);
		EXPECT_EQ(game.fineCalls[0].value, 0x8000'0000'0000'0007u);
		EXPECT_TRUE(game.fineCalls[0].goToJail);
		EXPECT_FALSE(game.fineCalls[0].flag);
		EXPECT_EQ(game.fineCalls[1].value, 9u);
		EXPECT_FALSE(game.fineCalls[1].goToJail);
		EXPECT_TRUE(game.fineCalls[1].flag);
		EXPECT_EQ(game.fineCalls[2].value, 11u);
		// The fine replacement asks the jail query, so an empty list shows that none of the three
		// routes reached it.
		EXPECT_TRUE(game.jailQueries.empty());

		game.stealCheckResult = true;
		EXPECT_TRUE(grab(1, 2, 3, 4));
		// The false answer is the telling one, as the grab tweak makes the check always true.
		game.stealCheckResult = false;
		EXPECT_FALSE(grab(5, 6, 7, 8));
		ASSERT_EQ(game.stealChecks.size(), 2u);
		EXPECT_EQ(game.stealChecks[1].arguments[3], 8u);

		const auto form = make_form(20812);
		EXPECT_EQ(apply_docking_modifier(form.get()), default_modifier_result);
		ASSERT_EQ(game.modifierCalls.size(), 1u);
		EXPECT_EQ(game.modifierCalls[0], form.get());
	}
}

// Disable the docking image-space modifier: the call at +0x261 of 74695 drops the two
// docking forms and hands every other form, and null, on to the game unchanged.

#include <gtest/gtest.h>

#include "Game/Points.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	// One form handed to the patched call. With nullForm set, a null pointer is passed and formID
	// plays no part in the expected result.
	struct ModifierCase
	{
		const char* name;
		bool nullForm;
		std::uint32_t formID;
		bool dropped;
	};

	class DockingModifier : public testing::TestWithParam<ModifierCase>
	{
	protected:
		void SetUp() override
		{
			// A fatal failure here keeps the test body from running without a plugin. The game
			// state is shared by the whole process, so records of earlier tests must be cleared.
			ASSERT_NE(tweaks::installed_plugin(), nullptr);
			tweak_game().reset();
		}
	};

	TEST_P(DockingModifier, DockingFormsGiveZeroAndOthersReachTheGame)
	{
		const auto& c = GetParam();
		auto& game = tweak_game();
		// The local keeps the form alive for all three rounds, since argument is only a raw
		// pointer into it.
		const auto form = make_form(c.formID);
		const void* argument = c.nullForm ? nullptr : form.get();

		// Three results, among them all ones, show that the full pointer-width value comes back
		// unchanged. When the game itself answers zero, the result looks the same as a dropped
		// form, and only the recorded calls tell the two apart.
		for (const std::uintptr_t gameResult : { default_modifier_result, ~std::uintptr_t{ 0 }, std::uintptr_t{ 0 } }) {
			SCOPED_TRACE(gameResult);
			game.modifierResult = gameResult;
			game.modifierCalls.clear();
			const auto result = apply_docking_modifier(argument);
			if (c.dropped) {
				EXPECT_EQ(result, 0u);
				EXPECT_TRUE(game.modifierCalls.empty());
			} else {
				EXPECT_EQ(result, gameResult);
				ASSERT_EQ(game.modifierCalls.size(), 1u);
				EXPECT_EQ(game.modifierCalls[0], argument);
			}
		}
	}

	// The whole 32-bit ID has to match. 20812 is 0x514C and 1485678 is 0x16AB6E, so 0x0100'514C
	// and 0xFE16'AB6E differ from them only in the top byte and must still reach the game, as must
	// the direct neighbours of both IDs.
	INSTANTIATE_TEST_SUITE_P(Forms, DockingModifier,
		testing::Values(ModifierCase{ "Docking20812", false, 20812, true }, ModifierCase{ "Docking1485678", false, 1485678, true },
			ModifierCase{ "NullForm", true, 0, false }, ModifierCase{ "FormID0", false, 0, false },
			ModifierCase{ "Below20812", false, 20811, false }, ModifierCase{ "Above20812", false, 20813, false },
			ModifierCase{ "Below1485678", false, 1485677, false }, ModifierCase{ "Above1485678", false, 1485679, false },
			ModifierCase{ "PluginIndexOn20812", false, 0x0100'514C, false },
			ModifierCase{ "PluginIndexOn1485678", false, 0xFE16'AB6E, false },
			ModifierCase{ "HighHalf20812", false, 0x514C'0000, false }, ModifierCase{ "AllOnes", false, 0xFFFF'FFFF, false }),
		[](const testing::TestParamInfo<ModifierCase>& info) { return std::string(info.param.name); });

	TEST(DockingModifierSite, CallGoesThroughAThunkToThePlugin)
	{
		const auto plugin = tweaks::installed_plugin();
		ASSERT_NE(plugin, nullptr);

		const auto& site = patch_site(Game::Docking::modifierCall.function);
		// E8 is a near call with a 32-bit displacement. Following it must end at a thunk, whose
		// 64-bit destination can lie anywhere, here inside the plugin's module.
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site.address), 0xE8);
		const auto thunk = tweaks::read_thunk(rel32_target(site.address));
		EXPECT_TRUE(thunk.wellFormed);
		EXPECT_TRUE(tweaks::inside_module(plugin->module(), thunk.destination));
	}
}

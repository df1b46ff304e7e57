// One place named twice. When the Address Library gives two places the same address
// (the docking call is the steal check's call, two form classes share a table, the fine
// payment's jump is its call), the place is written once, by the first feature or form
// class that names it; the second is left off whole, in one error line that names both
// and the place, and the preflight says the same. Nothing else changes.

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "FaultTesting.h"
#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "ImageSnapshot.h"
#include "Log.h"
#include "Preflight.h"
#include "TweakGame.h"

#include "Game/Patches.h"
#include "Game/Points.h"

using namespace vh::test;

namespace
{
	constexpr std::size_t first_class = 5;
	constexpr std::size_t second_class = 6;   // its ID leads to the first one's table

	// The address at which `site` lands on the instruction of `onto`.
	const void* function_onto(Game::Site site, Game::Site onto)
	{
		return static_cast<const std::uint8_t*>(game_address(onto.function)) + onto.offset - site.offset;
	}

	struct SharedCase
	{
		const char* name;
		void (*share)();                        // registers the ID that leads onto the other place
		std::vector<std::string> (*errors)();   // the one error line
		std::vector<std::string_view> left_off; // features with no install line
		// The preflight's summary lines that differ from "installs".
		std::vector<std::string> summaries;
		void (*behaves)(StandInHost& host);     // what the game does now
	};

	void PrintTo(const SharedCase& c, std::ostream* out) { *out << c.name; }

	std::string skipped_feature(std::string_view key, std::string_view place, std::string_view other,
		std::string_view owner)
	{
		return fmt::format("{} skipped: {} is the same place as {}, which {} {}patches. Varnhollow writes each place once, "
						   "for the first feature that names it. Nothing was changed there and the feature is off.{}",
			key, place, other, owner, owner == key ? "also " : "", faults::advice);
	}

	const SharedCase shared_cases[] = {
		{ "docking_call_is_the_steal_check",
			[] {
				register_game_id(Game::Docking::modifierCall.function,
					function_onto(Game::Docking::modifierCall, Game::Grab::stealCheckCall));
			},
			[] {
				return std::vector<std::string>{ skipped_feature(Game::Keys::disableDockingIMOD, "ID 74695 + 0x261",
					"ID 102774 + 0x3CB", Game::Keys::grabWithoutStealing) };
			},
			{ Game::Keys::disableDockingIMOD }, { "  bDisableSpaceshipDockingIMOD: skipped" },
			[](StandInHost&) {
				// The grab routine's call leads to the steal check's replacement alone, not
				// chained on through the docking filter; the docking routine is the game's.
				auto& state = game::tweak_game();
				state.reset();
				state.stealCheckResult = false;
				EXPECT_TRUE(game::grab(1, 2, 3, 4));
				EXPECT_TRUE(state.stealChecks.empty());
				EXPECT_TRUE(state.modifierCalls.empty());
				const auto docking = game::make_form(Game::Docking::modifierForms[0]);
				EXPECT_EQ(game::apply_docking_modifier(docking.get()), state.modifierResult);
				EXPECT_EQ(state.modifierCalls.size(), 1u);
			} },
		{ "two_form_classes_share_a_table",
			[] { register_game_id(form_tables::id(second_class), form_tables::address(first_class)); },
			[] {
				const auto first = form_tables::id(first_class);
				const auto second = form_tables::id(second_class);
				return std::vector<std::string>{ fmt::format(
					"bCacheEditorIDs skipped form class TESForm (ID {1}): table ID {1} slot 76 (+0x260) is the same place as "
					"table ID {0} "
					"slot 76 (+0x260), which form class {0} of bCacheEditorIDs patches. Varnhollow writes each place once, "
					"for the first feature that names it. Nothing was changed there: editor IDs of that class are not "
					"cached; the other classes are.{2}",
					first, second, faults::advice) };
			},
			{}, { "  bCacheEditorIDs: installs for 116 of 117 form classes" },
			[](StandInHost& host) {
				// The first class's set slot caches and then runs its own set function, once.
				const auto sets = form_tables::calls(first_class).set;
				StandInForm form(0x00AB0005);
				EXPECT_EQ(form_tables::call_set(first_class, &form, "SharedTableForm"), form_tables::own_set_result(first_class));
				EXPECT_EQ(form_tables::calls(first_class).set, sets + 1);
				EXPECT_STREQ(host.exported<const char*(std::uint32_t)>("GetFormEditorID")(0x00AB0005), "SharedTableForm");
				// The second class's own table is untouched.
				for (const std::size_t slot : { 76u, 77u, 78u }) {
					EXPECT_EQ(form_tables::slot(second_class, slot), form_tables::original(second_class, slot)) << slot;
				}
			} },
		{ "the_fine_payments_jump_is_its_call",
			[] {
				register_game_id(Game::PayFine::tailJump.function,
					function_onto(Game::PayFine::tailJump, Game::PayFine::directCall));
			},
			[] {
				return std::vector<std::string>{ skipped_feature(Game::Keys::skipJailOnPayFine, "ID 117940 + 0x10",
					"ID 66511 + 0xB9", Game::Keys::skipJailOnPayFine) };
			},
			{ Game::Keys::skipJailOnPayFine }, { "  bSkipJailOnPayFine: skipped" },
			[](StandInHost&) {
				// Left off whole: no route asks the jail query, every route pays.
				auto& state = game::tweak_game();
				state.reset();
				int payer = 0;
				for (const auto route : { game::FineRoute::table, game::FineRoute::call, game::FineRoute::jump }) {
					game::pay_fine(route, &payer, 7, true, false);
				}
				EXPECT_TRUE(state.jailQueries.empty());
				EXPECT_EQ(state.fineCalls.size(), 3u);
			} },
	};

	class SharedPlaces : public testing::TestWithParam<SharedCase>
	{
	};
}

TEST_P(SharedPlaces, AreWrittenOnceByTheFirstThatNamesThem)
{
	const auto& c = GetParam();
	c.share();
	// What may change: the places of every feature that installs, as the IDs lead now.
	std::vector<ByteRange> allowed;
	for (const auto& feature : Game::feature_patches()) {
		if (std::find(c.left_off.begin(), c.left_off.end(), feature.key) == c.left_off.end()) {
			const auto places = faults::places_of(feature.key);
			allowed.insert(allowed.end(), places.begin(), places.end());
		}
	}
	const ImageSnapshot before;
	remove_log();

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto errors = faults::logged('E');
	EXPECT_EQ(errors, c.errors());
	EXPECT_TRUE(faults::logged('W').empty());
	const auto info = faults::logged('I');
	const std::pair<std::string_view, const char*> install_lines[] = {
		{ Game::Keys::cacheEditorIDs, "\tInstalled editorID cache" },
		{ Game::Keys::skipJailOnPayFine, "\tInstalled JustPayFine" },
		{ Game::Keys::grabWithoutStealing, "\tInstalled GrabWithoutStealing" },
		{ Game::Keys::dontPickupReadBooks, "\tInstalled DontPickupReadBooks" },
		{ Game::Keys::disableDockingIMOD, "\tInstalled DisableSpaceshipDockingIMOD" },
	};
	for (const auto& [key, line] : install_lines) {
		const bool off = std::find(c.left_off.begin(), c.left_off.end(), key) != c.left_off.end();
		EXPECT_EQ(faults::has_line(info, line), !off) << line;
	}

	// Every place was written at most once, and nothing outside the places of the
	// features that installed changed.
	EXPECT_EQ(before.changes_outside(allowed), "");
	c.behaves(host);

	const auto preflight = preflight_this_game({ L"--verbose" });
	const auto text = fmt::format("{}", fmt::join(preflight.lines, "\n"));
	EXPECT_EQ(preflight.exit_code, 1u) << text;
	for (const auto& feature : Game::feature_patches()) {
		const auto differs = std::find_if(c.summaries.begin(), c.summaries.end(), [&](const std::string& line) {
			return line.starts_with(fmt::format("  {}: ", feature.key));
		});
		const auto expected = differs != c.summaries.end() ? *differs : fmt::format("  {}: installs", feature.key);
		EXPECT_TRUE(faults::has_line(preflight.lines, expected)) << expected << "\n" << text;
	}
	EXPECT_EQ(faults::preflight_reasons(preflight), errors) << text;
	form_tables::restore();
}

INSTANTIATE_TEST_SUITE_P(Places, SharedPlaces, testing::ValuesIn(shared_cases),
	[](const auto& info) { return std::string(info.param.name); });

// Tweaks::Install as the host drives it: the settings decide which tweaks patch the game,
// the installs run and log in their fixed order, the default trampoline ends up holding
// exactly the thunks they asked for.

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "Game/Points.h"
#include "Scenario.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	const char* const tweak_keys[] = { "bSkipJailOnPayFine", "bGrabWithoutStealing", "bDontPickupReadBooks",
		"bDisableSpaceshipDockingIMOD" };
	const char* const install_lines[] = { "\tInstalled JustPayFine", "\tInstalled GrabWithoutStealing",
		"\tInstalled DontPickupReadBooks", "\tInstalled DisableSpaceshipDockingIMOD" };
	// The points each tweak patches, by the key that switches it.
	const std::vector<std::string> points_of[] = { { "slot330", "site66511", "site117940" }, { "site102774" },
		{ "slot346" }, { "site74695" } };

	const std::string banner = "********************POST LOAD*********************";

	bool key_off(const std::string& off, const char* key)
	{
		return off == "all" || off == key;
	}

	// Loads the plugin with the named tweak (or "all", or "none") switched off in the base
	// INI, then reports which points changed and where each route now leads.
	VH_SCENARIO(tweak_settings)
	{
		const std::string off(argument.begin(), argument.end());
		std::string ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n[Tweaks]\r\n";
		for (const auto key : tweak_keys) {
			if (key_off(off, key)) {
				ini += std::string(key) + " = false\r\n";
			}
		}

		std::vector<std::string> before;
		for (const auto& point : tweaks::patch_points()) {
			before.push_back(tweaks::hex_bytes(point.address, point.size));
		}

		HostOptions options;
		options.base_ini = ini;
		StandInHost host(std::move(options));
		if (!host.load()) {
			std::printf("load failed\n");
			return;
		}
		host.post_load();

		const auto points = tweaks::patch_points();
		for (std::size_t i = 0; i < points.size(); ++i) {
			std::printf("%s %s\n", points[i].name.c_str(),
				tweaks::hex_bytes(points[i].address, points[i].size) == before[i] ? "same" : "changed");
		}

		// Each route: whether the replacement ran (it asks the jail query), and whether the
		// payment still reached the game's fine payment.
		auto& game = tweak_game();
		game.reset();
		game.mayGoToJail = true;
		int payer = 0;
		for (const auto route : { FineRoute::table, FineRoute::call, FineRoute::jump }) {
			const auto queries = game.jailQueries.size();
			const auto fines = game.fineCalls.size();
			pay_fine(route, &payer, 1, true, false);
			std::printf("route_%s %s %s\n", tweaks::to_string(route).c_str(),
				game.jailQueries.size() > queries ? "replaced" : "game", game.fineCalls.size() == fines + 1 ? "paid" : "unpaid");
		}

		game.stealCheckResult = false;
		std::printf("grab %s\n", grab(0, 0, 0, 0) ? "true" : "false");

		const auto scene = make_book_reference({});
		pick_up_through_table(&payer, &scene->reference, 0, false);
		std::printf("pickup %s\n", game.pickUpCalls.empty() ? "skipped" : "forwarded");

		const auto form = make_form(20812);
		apply_docking_modifier(form.get());
		std::printf("docking %s\n", game.modifierCalls.empty() ? "dropped" : "applied");
	}

	class TweakSettings : public testing::TestWithParam<std::string>
	{
	};

	TEST_P(TweakSettings, SwitchedOffTweakLeavesTheGameAsItWasAndLogsNothing)
	{
		const auto& off = GetParam();
		const auto child = run_scenario("tweak_settings", std::wstring(off.begin(), off.end()));
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		auto report = tweaks::parse_report(child.output);

		std::vector<std::string> expected_log{ "Varnhollow v2.0.0.0", banner, "[FIXES]", "[TWEAKS]" };
		for (std::size_t t = 0; t < std::size(tweak_keys); ++t) {
			const bool on = !key_off(off, tweak_keys[t]);
			SCOPED_TRACE(tweak_keys[t]);
			for (const auto& point : points_of[t]) {
				EXPECT_EQ(report[point], on ? "changed" : "same") << point;
			}
			if (on) {
				expected_log.emplace_back(install_lines[t]);
			}
		}
		EXPECT_EQ(tweaks::info_messages(child.log), expected_log);

		const bool jail = !key_off(off, "bSkipJailOnPayFine");
		for (const auto* route : { "route_table", "route_call", "route_jump" }) {
			EXPECT_EQ(report[route], jail ? "replaced paid" : "game paid") << route;
		}
		EXPECT_EQ(report["grab"], key_off(off, "bGrabWithoutStealing") ? "false" : "true");
		EXPECT_EQ(report["pickup"], key_off(off, "bDontPickupReadBooks") ? "forwarded" : "skipped");
		EXPECT_EQ(report["docking"], key_off(off, "bDisableSpaceshipDockingIMOD") ? "applied" : "dropped");
	}

	INSTANTIATE_TEST_SUITE_P(Off, TweakSettings,
		testing::Values("none", "bSkipJailOnPayFine", "bGrabWithoutStealing", "bDontPickupReadBooks",
			"bDisableSpaceshipDockingIMOD", "all"));

	VH_SCENARIO(tweak_full_startup)
	{
		StandInHost host;
		if (!host.load()) {
			std::printf("load failed\n");
			return;
		}
		host.post_load();
	}

	TEST(TweakStartup, EverySettingOnLogsTheStartupInOrder)
	{
		const auto child = run_scenario("tweak_full_startup");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		EXPECT_TRUE(child.boxes.empty());
		const std::vector<std::string> expected{ "Varnhollow v2.0.0.0", banner, "[FIXES]", "\tInstalled editorID cache",
			"[TWEAKS]", install_lines[0], install_lines[1], install_lines[2], install_lines[3] };
		EXPECT_EQ(tweaks::info_messages(child.log), expected);
	}

	TEST(TweakStartup, DefaultTrampolineHoldsExactlyTheThunksTheInstallsAskedFor)
	{
		const auto plugin = tweaks::installed_plugin();
		ASSERT_NE(plugin, nullptr);
		ASSERT_NE(plugin->trampoline_block, nullptr);
		ASSERT_EQ(plugin->trampoline_requests, std::vector<std::uint64_t>{ 56 });
		const auto block = reinterpret_cast<std::uintptr_t>(plugin->trampoline_block);

		// Handed out in install order: the fine payment's call and jump each get one (each
		// route has a replacement of its own), then AlwaysTrue, then FilterModifier; the
		// read-book tweak swaps a slot and needs none. That fills the 56 bytes.
		EXPECT_EQ(rel32_target(patch_site(Game::PayFine::directCall.function).address), block);
		EXPECT_EQ(rel32_target(patch_site(Game::PayFine::tailJump.function).address), block + 14);
		EXPECT_EQ(rel32_target(patch_site(Game::Grab::stealCheckCall.function).address), block + 28);
		EXPECT_EQ(rel32_target(patch_site(Game::Docking::modifierCall.function).address), block + 42);

		std::set<std::uintptr_t> destinations;
		for (int i = 0; i < 4; ++i) {
			const auto thunk = tweaks::read_thunk(block + 14 * i);
			EXPECT_TRUE(thunk.wellFormed) << tweaks::hex_bytes(block + 14 * i, 14);
			EXPECT_TRUE(tweaks::inside_module(plugin->module(), thunk.destination));
			destinations.insert(thunk.destination);
		}
		// Four replacements, none of them the one in slot 330 or in slot 346.
		EXPECT_EQ(destinations.size(), 4u);
		EXPECT_FALSE(destinations.contains(player_table_slot(Game::PayFine::slot)));
		EXPECT_FALSE(destinations.contains(player_table_slot(Game::PickUp::slot)));
	}
}

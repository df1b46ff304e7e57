// The plugin in the next version of the stand-in game (1.15.222.0). SFSE loads it there,
// as a version-independent plugin, once that version's Address Library is installed.
// The features whose code still fits install; each one that no longer fits is named in
// the log, and the game's code and read-only data stay byte for byte as they were,
// apart from the places the checks recognised.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "ImageSnapshot.h"
#include "Log.h"
#include "Preflight.h"
#include "TweakGame.h"

#include "Game/Points.h"

using namespace vh::test;

extern "C"
{
	void vh_next_apply_docking();
	void vh_next_pay_fine_by_call();
	extern const std::uintptr_t vh_next_form_table[];
}

namespace
{
	constexpr std::size_t data_slot_class = 2;   // its get slot holds a data pointer now
	constexpr std::size_t code_class = 9;        // its table ID leads into the code section now

	std::uintptr_t address_of(void (*function)())
	{
		return reinterpret_cast<std::uintptr_t>(function);
	}

	// The next version's Address Library: the same IDs, some leading to changed code.
	void register_next_version()
	{
		static const bool registered = [] {
			register_game_id(Game::Docking::modifierCall.function, reinterpret_cast<const void*>(&vh_next_apply_docking));
			register_game_id(Game::PayFine::tailJump.function, reinterpret_cast<const void*>(&vh_next_pay_fine_by_call));
			register_game_id(form_tables::id(data_slot_class), vh_next_form_table);
			register_game_id(form_tables::id(code_class), reinterpret_cast<const void*>(&vh_next_apply_docking));
			return true;
		}();
		(void)registered;
	}

	bool unchanged_class(std::size_t position)
	{
		return position != data_slot_class && position != code_class;
	}

	// What the checks recognise in the next version, and so may change.
	std::vector<ByteRange> recognised_places()
	{
		std::vector<ByteRange> places;
		for (std::size_t position = 0; position < form_table_count; ++position) {
			if (unchanged_class(position)) {
				for (const auto slot : { Game::EditorID::wordSlot, Game::EditorID::getSlot, Game::EditorID::setSlot }) {
					places.push_back(slot_range(form_tables::address(position), slot));
				}
			}
		}
		places.push_back(slot_range(game::player_table(), Game::PickUp::slot));
		places.push_back(rel32_range(game::patch_site(Game::Grab::stealCheckCall.function).address));
		return places;
	}

	std::string hex(std::uintptr_t address)
	{
		return fmt::format("0x{:X}", address);
	}
}

TEST(NextVersion, LoadsAndInstallsWhatStillFitsNamingWhatDoesNot)
{
	register_next_version();
	const ImageSnapshot before;
	remove_log();

	StandInHost host;
	EXPECT_EQ(host.options().address_library_name, L"versionlib-1-15-222-0.bin");
	ASSERT_TRUE(host.load());
	ASSERT_TRUE(host.file_record.has_value());
	EXPECT_TRUE(version_independent(*host.file_record));
	host.post_load();
	EXPECT_TRUE(host.host_log.empty());

	// The log, from the fixes on: every refusal names the feature, the place, what was
	// expected there and what stands there instead.
	auto messages = log_messages();
	const auto fixes = std::find(messages.begin(), messages.end(), "[FIXES]");
	ASSERT_NE(fixes, messages.end());
	messages.erase(messages.begin(), fixes);
	const std::string advice = " This game version or its Address Library is not one Varnhollow knows: check that the "
							   "Address Library file is the one for your game version, or look for a Varnhollow update.";
	const std::string feature_off = ". Nothing was changed there and the feature is off.";
	const std::string class_off = ". Nothing was changed there: editor IDs of that class are not cached; the other classes are.";
	const auto data_id = form_tables::id(data_slot_class);
	const auto code_id = form_tables::id(code_class);
	const std::vector<std::string> expected{
		"[FIXES]",
		fmt::format("bCacheEditorIDs skipped form class TESForm (ID {0}): at table ID {0} slot 77 (+0x268) Varnhollow "
					"expected a pointer "
					"to code and found {1} (.data of the game){2}{3}",
			data_id, hex(vh_next_form_table[77]), class_off, advice),
		fmt::format("bCacheEditorIDs skipped form class {0}: at table ID {0} slot 76 (+0x260) Varnhollow expected a virtual "
					"table in the game's read-only data and found {1} (.text of the game){2}{3}",
			code_id, hex(address_of(&vh_next_apply_docking)), class_off, advice),
		"\tInstalled editorID cache",
		"[TWEAKS]",
		"bSkipJailOnPayFine skipped: at ID 117940 + 0x10 Varnhollow expected a jump (E9) and found bytes E8 ...",
		"\tInstalled GrabWithoutStealing",
		"\tInstalled DontPickupReadBooks",
		fmt::format("bDisableSpaceshipDockingIMOD skipped: at ID 74695 + 0x261 Varnhollow expected a call (E8) and found "
					"bytes 48 89 C8 90 90{}{}",
			feature_off, advice),
	};
	ASSERT_EQ(messages.size(), expected.size()) << fmt::format("{}", fmt::join(messages, "\n"));
	for (std::size_t i = 0; i < expected.size(); ++i) {
		if (i == 5) {
			// The call's displacement depends on the link: compare around it.
			EXPECT_TRUE(messages[i].starts_with("bSkipJailOnPayFine skipped: at ID 117940 + 0x10 Varnhollow expected a jump "
												"(E9) and found bytes E8 "))
				<< messages[i];
			EXPECT_TRUE(messages[i].ends_with(feature_off + advice)) << messages[i];
			continue;
		}
		EXPECT_EQ(messages[i], expected[i]);
	}

	// Nothing outside the recognised places changed: not the moved docking call, not the
	// fine payment's call, not slot 330 of the player's table (its feature was left off
	// as a whole), not the two changed classes.
	EXPECT_EQ(before.changes_outside(recognised_places()), "");
	EXPECT_EQ(game::player_table_slot(Game::PayFine::slot), game::original_pay_fine());

	// What installed works; what did not still runs the game's own code.
	auto& state = game::tweak_game();
	state.reset();
	state.stealCheckResult = false;
	EXPECT_TRUE(game::grab(1, 2, 3, 4));
	EXPECT_TRUE(state.stealChecks.empty());

	state.reset();
	state.mayGoToJail = false;
	int payer = 0;
	game::pay_fine_through_table(&payer, 5, true, false);
	ASSERT_EQ(state.fineCalls.size(), 1u);
	EXPECT_TRUE(state.fineCalls[0].goToJail);
	EXPECT_TRUE(state.jailQueries.empty());

	state.reset();
	const auto docking = game::make_form(Game::Docking::modifierForms[0]);
	using Apply = std::uintptr_t(const void*);
	EXPECT_EQ(reinterpret_cast<Apply*>(&vh_next_apply_docking)(docking.get()), state.modifierResult);
	EXPECT_EQ(state.modifierCalls.size(), 1u);

	const auto editor_id = host.exported<const char*(std::uint32_t)>("GetFormEditorID");
	StandInForm hooked(0x0012AB01);
	form_tables::call_set(0, &hooked, "NextVersionForm");
	EXPECT_STREQ(editor_id(0x0012AB01), "NextVersionForm");
	form_tables::restore();
}

TEST(NextVersion, IsNotLoadedWhileOnlyTheOldAddressLibraryIsInstalled)
{
	register_next_version();
	const ImageSnapshot before;
	remove_log();

	HostOptions options;
	options.address_library_name = L"versionlib-1-15-216-0.bin";
	StandInHost host(options);
	EXPECT_FALSE(host.load());
	EXPECT_EQ(host.host_log, std::vector<std::string>{ "Varnhollow.dll: disabled, address library needs to be updated" });
	EXPECT_EQ(::GetModuleHandleW(host.plugin_path().c_str()), nullptr);
	EXPECT_TRUE(log_lines().empty());
	EXPECT_TRUE(before.changes().empty());
}

// The checker's preflight of the next version, read as a file, says what the plugin then
// does: the same features install, and, with -v, each skipped one with the very line the
// plugin logs. The form classes left out fold into one line, named by the game's type
// information, and the last line is the verdict.
TEST(NextVersion, ThePreflightSaysWhatThePluginDoes)
{
	register_next_version();
	const auto preflight = preflight_this_game({ L"--verbose" });
	const auto text = fmt::format("{}", fmt::join(preflight.lines, "\n"));
	fmt::print("{}\n", text);
	EXPECT_EQ(preflight.exit_code, 1u) << text;
	const auto summary = [&](const std::string& line) {
		return std::find(preflight.lines.begin(), preflight.lines.end(), line) != preflight.lines.end();
	};
	EXPECT_TRUE(summary("  bCacheEditorIDs: installs for 115 of 117 form classes")) << text;
	EXPECT_TRUE(summary("  bSkipJailOnPayFine: skipped")) << text;
	EXPECT_TRUE(summary("  bGrabWithoutStealing: installs")) << text;
	EXPECT_TRUE(summary("  bDontPickupReadBooks: installs")) << text;
	EXPECT_TRUE(summary("  bDisableSpaceshipDockingIMOD: skipped")) << text;
	// The class whose table holds data in slot 77 still has its type locator; the one
	// whose table moved into code has none to name it.
	EXPECT_TRUE(summary(fmt::format("    bCacheEditorIDs skips 2 form classes: TESForm (ID {}), form class {}",
		form_tables::id(data_slot_class), form_tables::id(code_class))))
		<< text;
	ASSERT_FALSE(preflight.lines.empty());
	EXPECT_EQ(preflight.lines.back(), "Verdict: some features are skipped: bCacheEditorIDs for 2 of 117 form classes, "
									  "bSkipJailOnPayFine, bDisableSpaceshipDockingIMOD")
		<< text;

	std::vector<std::string> reasons;
	for (const auto& line : preflight.lines) {
		if (line.starts_with("    ") && !line.starts_with("    bCacheEditorIDs skips ")) {
			reasons.push_back(line.substr(4));
		}
	}

	remove_log();
	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();
	std::vector<std::string> errors;
	for (const auto& line : log_lines()) {
		if (const auto at = line.find("] [E] "); at != std::string::npos) {
			errors.push_back(line.substr(at + 6));
		}
	}
	EXPECT_EQ(reasons, errors);
	form_tables::restore();
}

// Without -v the skipped form classes are one line, without their IDs or the plugin's
// lines; the game's version comes from its version resource, whatever --game-version
// would have said.
TEST(NextVersion, ThePreflightFoldsTheSkippedClasses)
{
	register_next_version();
	const auto preflight = preflight_this_game();
	const auto text = fmt::format("{}", fmt::join(preflight.lines, "\n"));
	fmt::print("{}\n", text);
	EXPECT_EQ(preflight.exit_code, 1u) << text;
	EXPECT_EQ(std::count_if(preflight.lines.begin(), preflight.lines.end(),
				  [](const std::string& line) { return line.find("skipped form class") != std::string::npos; }),
		0)
		<< text;
	EXPECT_NE(std::find(preflight.lines.begin(), preflight.lines.end(),
				  fmt::format("    bCacheEditorIDs skips 2 form classes: TESForm, form class {}", form_tables::id(code_class))),
		preflight.lines.end())
		<< text;
	ASSERT_FALSE(preflight.lines.empty());
	EXPECT_TRUE(preflight.lines.front().ends_with("(version 1.15.222.0, from its version resource)")) << text;
	EXPECT_TRUE(preflight.lines.back().starts_with("Verdict: some features are skipped: ")) << text;
}

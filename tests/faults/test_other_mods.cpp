// Another mod that hooked the game before Varnhollow, from its own DLL, on every place
// the fine payment, the steal check and the editor-ID queries use. Where Varnhollow's
// replacement hands calls on (each of the fine payment's three routes), the other mod's
// hook on that route keeps running after Varnhollow's, and the warning says so; where it
// never calls what it displaced (the steal check, slots 76 and 77), the warning says
// that Varnhollow replaces that mod's patch, and that mod's hook no longer runs.

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FaultTesting.h"
#include "FormTables.h"
#include "Host.h"
#include "Log.h"
#include "TweakGame.h"

#include "Game/Points.h"

using namespace vh::test;

namespace
{
	// OtherMod.dll's hooks, by its numbers.
	enum Hook
	{
		pay_fine_slot,
		pay_fine_call,
		pay_fine_jump,
		steal_check,
		word_slot,
		get_slot,
		hook_count,
	};

	class OtherMod
	{
	public:
		OtherMod()
		{
			_module = ::LoadLibraryW((bin_dir() / L"OtherMod.dll").c_str());
			if (_module != nullptr) {
				_hook = reinterpret_cast<HookFunction*>(reinterpret_cast<void*>(::GetProcAddress(_module, "OtherMod_Hook")));
				_calls = reinterpret_cast<CallsFunction*>(reinterpret_cast<void*>(::GetProcAddress(_module, "OtherMod_CallsOf")));
			}
		}

		bool loaded() const { return _hook != nullptr && _calls != nullptr; }

		// The hook's function, set to hand on to `displaced`.
		std::uintptr_t hook(Hook hook, std::uintptr_t displaced) const
		{
			return reinterpret_cast<std::uintptr_t>(_hook(hook, reinterpret_cast<void*>(displaced)));
		}

		int calls(Hook hook) const { return _calls(hook); }

		// Every hook's count of calls.
		std::vector<int> counts() const
		{
			std::vector<int> all;
			for (int hook = 0; hook < hook_count; ++hook) {
				all.push_back(_calls(hook));
			}
			return all;
		}

	private:
		using HookFunction = void*(int hook, void* displaced);
		using CallsFunction = int(int hook);
		HMODULE _module = nullptr;
		HookFunction* _hook = nullptr;
		CallsFunction* _calls = nullptr;
	};

	// Hooks a slot as another mod does: its function in the slot, handing on to the old one.
	std::uintptr_t hook_slot(const OtherMod& mod, Hook hook, const void* table, std::size_t index)
	{
		const auto function = mod.hook(hook, static_cast<const std::uintptr_t*>(table)[index]);
		faults::put_slot(table, index, function);
		return function;
	}

	// Hooks a call or jump: it leads straight into the other mod's DLL, near the game.
	std::uintptr_t hook_site(const OtherMod& mod, Hook hook, std::uint64_t function)
	{
		const auto site = game::patch_site(function).address;
		const auto hooked = mod.hook(hook, game::rel32_target(site));
		faults::lead_to(site, hooked);
		return hooked;
	}

	std::string hands_on(std::string_view key, std::string_view place, std::uintptr_t hook)
	{
		return fmt::format("{}: {} already leads to OtherMod.dll (0x{:X}): another mod patched it first. Varnhollow hands "
						   "calls on to it.",
			key, place, hook);
	}

	std::string replaces(std::string_view key, std::string_view place, std::uintptr_t hook)
	{
		return fmt::format("{}: {} already leads to OtherMod.dll (0x{:X}): another mod patched it first. Varnhollow replaces "
						   "OtherMod.dll's patch there: OtherMod.dll's code no longer runs from this place.",
			key, place, hook);
	}
}

TEST(OtherMods, EachPlaceSaysWhatBecomesOfTheOtherModsHookAndDoesIt)
{
	const OtherMod mod;
	ASSERT_TRUE(mod.loaded());
	const auto* player = game::player_table();
	const auto slot330 = hook_slot(mod, pay_fine_slot, player, Game::PayFine::slot);
	const auto call = hook_site(mod, pay_fine_call, Game::PayFine::directCall.function);
	const auto jump = hook_site(mod, pay_fine_jump, Game::PayFine::tailJump.function);
	const auto steal = hook_site(mod, steal_check, Game::Grab::stealCheckCall.function);
	const auto word = hook_slot(mod, word_slot, form_tables::address(0), Game::EditorID::wordSlot);
	const auto get = hook_slot(mod, get_slot, form_tables::address(0), Game::EditorID::getSlot);
	remove_log();

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto table0 = form_tables::id(0);
	EXPECT_EQ(faults::logged('W'),
		(std::vector<std::string>{
			replaces("bCacheEditorIDs", fmt::format("table ID {} slot 76 (+0x260)", table0), word),
			replaces("bCacheEditorIDs", fmt::format("table ID {} slot 77 (+0x268)", table0), get),
			hands_on("bSkipJailOnPayFine", "table ID 452447 slot 330 (+0xA50)", slot330),
			hands_on("bSkipJailOnPayFine", "ID 66511 + 0xB9", call),
			hands_on("bSkipJailOnPayFine", "ID 117940 + 0x10", jump),
			replaces("bGrabWithoutStealing", "ID 102774 + 0x3CB", steal),
		}));
	EXPECT_TRUE(faults::logged('E').empty());
	const auto info = faults::logged('I');
	for (const auto* line : { "\tInstalled editorID cache", "\tInstalled JustPayFine", "\tInstalled GrabWithoutStealing",
			 "\tInstalled DontPickupReadBooks", "\tInstalled DisableSpaceshipDockingIMOD" }) {
		EXPECT_TRUE(faults::has_line(info, line)) << line;
	}

	// Each route of the fine payment: Varnhollow's replacement clears the flag, then the
	// other mod's hook on that route (and only that one) runs, then the game's payment.
	auto& state = game::tweak_game();
	const std::pair<game::FineRoute, Hook> routes[] = {
		{ game::FineRoute::table, pay_fine_slot },
		{ game::FineRoute::call, pay_fine_call },
		{ game::FineRoute::jump, pay_fine_jump },
	};
	for (const auto& [route, hook] : routes) {
		SCOPED_TRACE(static_cast<int>(route));
		state.reset();
		state.mayGoToJail = false;
		auto expected = mod.counts();
		++expected[hook];
		int payer = 0;
		EXPECT_EQ(game::pay_fine(route, &payer, 42, true, true), state.fineResult);
		EXPECT_EQ(state.jailQueries.size(), 1u);
		EXPECT_EQ(mod.counts(), expected);
		ASSERT_EQ(state.fineCalls.size(), 1u);
		EXPECT_EQ(state.fineCalls[0].payer, &payer);
		EXPECT_EQ(state.fineCalls[0].value, 42u);
		EXPECT_FALSE(state.fineCalls[0].goToJail);
		EXPECT_TRUE(state.fineCalls[0].flag);
	}

	// The steal check and the two editor-ID queries answer without the other mod.
	state.reset();
	state.stealCheckResult = false;
	EXPECT_TRUE(game::grab(1, 2, 3, 4));
	EXPECT_TRUE(state.stealChecks.empty());
	StandInForm form(0x00D00D01);
	EXPECT_STREQ(form_tables::call_get(0, &form), "");
	EXPECT_EQ(form_tables::call_word(0, &form), 0u);
	EXPECT_EQ(mod.calls(steal_check), 0);
	EXPECT_EQ(mod.calls(word_slot), 0);
	EXPECT_EQ(mod.calls(get_slot), 0);
	form_tables::restore();
}

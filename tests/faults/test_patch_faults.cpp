// What a player's game can do to the plugin's patches: Address Library entries that lead
// out of the game, and another module that patched the same slot or call site first.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "ImageSnapshot.h"
#include "Log.h"
#include "StringPool.h"
#include "TweakGame.h"

#include "Game/Points.h"

using namespace vh::test;

namespace
{
	// A copy of some bytes in memory of no module, near the game: a read-only view of a
	// page-file mapping, filled through a second, writable view of the same mapping.
	class ForeignCopy
	{
	public:
		ForeignCopy(const void* source, std::size_t size) : _size(size)
		{
			_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, 0x10000, nullptr);
			_writable = ::MapViewOfFile(_mapping, FILE_MAP_WRITE, 0, 0, 0);
			std::memcpy(_writable, source, size);
			// Near the game's code, so that a call site there could reach the plugin's thunks.
			const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
			for (std::uintptr_t at = base + 0x10000000; _locked == nullptr && at < base + 0x40000000; at += 0x10000) {
				_locked = ::MapViewOfFileEx(_mapping, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 0, reinterpret_cast<void*>(at));
			}
		}
		~ForeignCopy()
		{
			// The plugin may still point at the copy; it lives as long as the process.
		}
		std::uint8_t* address() const { return static_cast<std::uint8_t*>(_locked); }
		std::string bytes() const { return std::string(static_cast<const char*>(_locked), _size); }

	private:
		HANDLE _mapping = nullptr;
		void* _writable = nullptr;
		void* _locked = nullptr;
		std::size_t _size;
	};

	std::size_t count(const std::vector<std::string>& lines, const std::string& text)
	{
		return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
	}
}

// An Address Library entry that leads out of the game module, into memory another
// module owns, is never written there: the feature (or, for the cache, the form class) is
// named in one error line and left off, and everything else installs.
TEST(PatchFaults, ATableOutsideTheGameIsNamedAndLeftAloneAndEverythingElseInstalls)
{
	constexpr std::size_t outside_position = 5;
	const auto table_id = form_tables::id(outside_position);
	// A copy of the table, with the type locator's pointer before it, in memory of no module.
	const auto* table = static_cast<const std::uint8_t*>(form_tables::address(outside_position));
	ForeignCopy copy(table - 8, form_table_slots * 8 + 8);
	const auto before = copy.bytes();
	register_game_id(table_id, copy.address() + 8);

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	EXPECT_EQ(copy.bytes(), before);
	const auto messages = log_messages();
	EXPECT_EQ(count(messages, "\tInstalled editorID cache"), 1u);
	EXPECT_EQ(count(messages, "\tInstalled DisableSpaceshipDockingIMOD"), 1u);
	const auto refusal = std::find_if(messages.begin(), messages.end(), [&](const std::string& line) {
		return line.starts_with("bCacheEditorIDs skipped form class " + std::to_string(table_id) + ": at table ID " +
			std::to_string(table_id) + " slot 76 (+0x260) Varnhollow expected a virtual table in the game's read-only data and found 0x");
	});
	ASSERT_NE(refusal, messages.end());
	EXPECT_NE(refusal->find("(outside the game)"), std::string::npos) << *refusal;
	EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& line) { return line.find("skipped") != std::string::npos; }), 1);

	// Every other table was hooked: a set through it is cached and answered by the export.
	const auto editor_id = host.exported<const char*(std::uint32_t)>("GetFormEditorID");
	ASSERT_NE(editor_id, nullptr);
	for (std::size_t position = 0; position < form_table_count; ++position) {
		for (std::size_t slot : { Game::EditorID::wordSlot, Game::EditorID::getSlot, Game::EditorID::setSlot }) {
			if (position == outside_position) {
				ASSERT_EQ(form_tables::slot(position, slot), form_tables::original(position, slot)) << slot;
			} else {
				ASSERT_NE(form_tables::slot(position, slot), form_tables::original(position, slot)) << position << " " << slot;
			}
		}
	}
	StandInForm hooked(0x00A1B2C3);
	form_tables::call_set(0, &hooked, "HookedClassForm");
	EXPECT_STREQ(editor_id(0x00A1B2C3), "HookedClassForm");
}

TEST(PatchFaults, ACallSiteOutsideTheGameIsNeverReadOrWrittenAndEverythingElseInstalls)
{
	const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
	// Far beyond the image, where nothing is mapped: reading it would fault.
	const std::uintptr_t nowhere = base + 0x7FFF0000 - Game::Docking::modifierCall.offset;
	MEMORY_BASIC_INFORMATION info{};
	ASSERT_NE(::VirtualQuery(reinterpret_cast<void*>(nowhere + Game::Docking::modifierCall.offset), &info, sizeof(info)), 0u);
	ASSERT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
	register_game_id(Game::Docking::modifierCall.function, reinterpret_cast<const void*>(nowhere));

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	EXPECT_EQ(count(messages, "\tInstalled DisableSpaceshipDockingIMOD"), 0u);
	EXPECT_EQ(count(messages, "\tInstalled JustPayFine"), 1u);
	EXPECT_EQ(count(messages, "\tInstalled GrabWithoutStealing"), 1u);
	EXPECT_EQ(count(messages, "\tInstalled editorID cache"), 1u);
	const auto expected = fmt::format("bDisableSpaceshipDockingIMOD skipped: at ID 74695 + 0x261 Varnhollow expected a call "
									  "(E8) in the game's code and found 0x{:X} (outside the game). Nothing was changed there "
									  "and the feature is off.",
		nowhere + Game::Docking::modifierCall.offset);
	const auto refusal = std::find_if(messages.begin(), messages.end(),
		[&](const std::string& line) { return line.starts_with(expected); });
	EXPECT_NE(refusal, messages.end()) << expected;

	// The other call sites were rewritten and work.
	auto& game_state = game::tweak_game();
	game_state.reset();
	game_state.stealCheckResult = false;
	EXPECT_TRUE(game::grab(1, 2, 3, 4));
}

// "Another module": functions of this program that patch the game before the plugin does,
// each handing the call on to what it displaced.
namespace other_module
{
	using set_function = std::uint64_t(void*, const char*);
	using modifier_function = std::uintptr_t(const void*);

	set_function* displaced_set = nullptr;
	modifier_function* displaced_modifier = nullptr;
	int set_calls = 0;
	int modifier_calls = 0;
	std::string texts_seen;

	std::uint64_t set(void* form, const char* text)
	{
		++set_calls;
		texts_seen += text ? text : "(null)";
		return displaced_set(form, text);
	}

	std::uintptr_t modifier(const void* form)
	{
		++modifier_calls;
		return displaced_modifier(form);
	}

	void write(void* at, const void* bytes, std::size_t size)
	{
		DWORD old = 0;
		ASSERT_TRUE(::VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old));
		std::memcpy(at, bytes, size);
		::VirtualProtect(at, size, old, &old);
	}
}

TEST(PatchFaults, AnotherModulePatchedFirstAndBothBehavioursChain)
{
	// The other module swaps table 0's set slot and rewrites the docking call.
	auto* table = const_cast<std::uintptr_t*>(static_cast<const std::uintptr_t*>(form_tables::address(0)));
	other_module::displaced_set = reinterpret_cast<other_module::set_function*>(table[Game::EditorID::setSlot]);
	const auto other_set = reinterpret_cast<std::uintptr_t>(&other_module::set);
	other_module::write(&table[Game::EditorID::setSlot], &other_set, 8);

	const auto& site = game::patch_site(Game::Docking::modifierCall.function);
	other_module::displaced_modifier = reinterpret_cast<other_module::modifier_function*>(game::rel32_target(site.address));
	std::uint8_t call[5] = { 0xE8 };
	const auto displacement = static_cast<std::int32_t>(
		reinterpret_cast<std::intptr_t>(&other_module::modifier) - static_cast<std::intptr_t>(site.address + 5));
	std::memcpy(call + 1, &displacement, 4);
	other_module::write(reinterpret_cast<void*>(site.address), call, 5);

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();
	const auto editor_id = host.exported<const char*(std::uint32_t)>("GetFormEditorID");

	// Set: the plugin caches, then hands on to the other module, which hands on to the game.
	StandInForm form(0x00C0FFEE);
	const auto game_sets = form_tables::calls(0).set;
	form_tables::call_set(0, &form, "ChainedForm");
	EXPECT_EQ(other_module::set_calls, 1);
	EXPECT_EQ(other_module::texts_seen, "ChainedForm");
	EXPECT_EQ(form_tables::calls(0).set, game_sets + 1);
	EXPECT_STREQ(editor_id(0x00C0FFEE), "ChainedForm");

	// Docking: a form the plugin drops never reaches the other module; any other does,
	// and the game after it.
	auto& game_state = game::tweak_game();
	game_state.reset();
	const auto docking = game::make_form(Game::Docking::modifierForms[0]);
	EXPECT_EQ(game::apply_docking_modifier(docking.get()), 0u);
	EXPECT_EQ(other_module::modifier_calls, 0);
	const auto other_form = game::make_form(0x00012345);
	EXPECT_EQ(game::apply_docking_modifier(other_form.get()), game_state.modifierResult);
	EXPECT_EQ(other_module::modifier_calls, 1);
	EXPECT_EQ(game_state.modifierCalls.size(), 1u);
}

// Another mod that patched a slot or call site first, from outside the game: a DLL whose
// function now stands in a slot, and a thunk in memory of no module that a rewritten call
// now leads to. Each is named in one warning, and the plugin chains to it.
TEST(PatchFaults, AnotherModsPatchIsNamedAndChainedTo)
{
	const HMODULE other = ::LoadLibraryW((bin_dir() / L"OtherMod.dll").c_str());
	ASSERT_NE(other, nullptr);
	using Displace = void(other_module::set_function*);
	const auto displace = reinterpret_cast<Displace*>(reinterpret_cast<void*>(::GetProcAddress(other, "OtherMod_Displace")));
	const auto other_calls = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(::GetProcAddress(other, "OtherMod_Calls")));
	const auto other_set = reinterpret_cast<std::uintptr_t>(::GetProcAddress(other, "OtherMod_Set"));
	ASSERT_TRUE(displace && other_calls && other_set);

	auto* table = const_cast<std::uintptr_t*>(static_cast<const std::uintptr_t*>(form_tables::address(0)));
	displace(reinterpret_cast<other_module::set_function*>(table[Game::EditorID::setSlot]));
	other_module::write(&table[Game::EditorID::setSlot], &other_set, 8);

	// The other mod's thunk for the docking call: near the game, in memory of no module.
	const auto& site = game::patch_site(Game::Docking::modifierCall.function);
	other_module::displaced_modifier = reinterpret_cast<other_module::modifier_function*>(game::rel32_target(site.address));
	std::uint8_t* thunk = nullptr;
	for (std::uintptr_t at = site.address + 0x10000000; thunk == nullptr && at < site.address + 0x40000000; at += 0x10000) {
		thunk = static_cast<std::uint8_t*>(::VirtualAlloc(reinterpret_cast<void*>(at & ~std::uintptr_t{ 0xFFFF }), 0x1000,
			MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
	}
	ASSERT_NE(thunk, nullptr);
	const auto destination = reinterpret_cast<std::uintptr_t>(&other_module::modifier);
	const std::uint8_t jump[6] = { 0xFF, 0x25, 0, 0, 0, 0 };
	std::memcpy(thunk, jump, 6);
	std::memcpy(thunk + 6, &destination, 8);
	std::uint8_t call[5] = { 0xE8 };
	const auto displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(thunk) - static_cast<std::intptr_t>(site.address + 5));
	std::memcpy(call + 1, &displacement, 4);
	other_module::write(reinterpret_cast<void*>(site.address), call, 5);

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	EXPECT_EQ(count(messages,
				  fmt::format("bCacheEditorIDs: table ID {} slot 78 (+0x270) already leads to OtherMod.dll (0x{:X}): another mod "
							  "patched it first. Varnhollow hands calls on to it.",
					  form_tables::id(0), other_set)),
		1u);
	EXPECT_EQ(count(messages,
				  fmt::format("bDisableSpaceshipDockingIMOD: ID 74695 + 0x261 already leads to memory of no module (0x{:X}): "
							  "another mod patched it first. Varnhollow hands calls on to it.",
					  reinterpret_cast<std::uintptr_t>(thunk))),
		1u);
	EXPECT_EQ(count(messages, "\tInstalled editorID cache"), 1u);
	EXPECT_EQ(count(messages, "\tInstalled DisableSpaceshipDockingIMOD"), 1u);

	// The set is cached, then handed to the other mod, then to the game.
	StandInForm form(0x00C0FFEF);
	const auto game_sets = form_tables::calls(0).set;
	form_tables::call_set(0, &form, "ChainedThroughOtherMod");
	EXPECT_EQ(other_calls(), 1);
	EXPECT_EQ(form_tables::calls(0).set, game_sets + 1);
	EXPECT_STREQ(host.exported<const char*(std::uint32_t)>("GetFormEditorID")(0x00C0FFEF), "ChainedThroughOtherMod");

	// Docking: a form the plugin keeps reaches the other mod's thunk and the game after it.
	auto& game_state = game::tweak_game();
	game_state.reset();
	const auto other_form = game::make_form(0x00012345);
	EXPECT_EQ(game::apply_docking_modifier(other_form.get()), game_state.modifierResult);
	EXPECT_EQ(other_module::modifier_calls, 1);
}

// Another module left the shared Address Library table with every offset 0x40 off. Each
// entry still leads into the game, but not to anything the features were made for: every
// table and site is refused, and the game's code and read-only data keep every byte.
TEST(PatchFaults, AShiftedSharedTableWritesNothing)
{
	auto entries = game_entries();
	std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
	const auto size = static_cast<DWORD>(entries.size() * 16);
	const HANDLE mapping =
		::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, "COMMONLIB_IDDB_OFFSETS_1_15_216_0");
	ASSERT_NE(mapping, nullptr);
	ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
	auto* view = static_cast<std::uint64_t*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size));
	ASSERT_NE(view, nullptr);
	for (std::size_t i = 0; i < entries.size(); ++i) {
		view[2 * i] = entries[i].id;
		view[2 * i + 1] = entries[i].offset + 0x40;
	}

	const ImageSnapshot before;
	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	for (const auto& line : messages) {
		EXPECT_FALSE(line.starts_with("\tInstalled")) << line;
	}
	for (const auto* feature : { "bSkipJailOnPayFine skipped: ", "bGrabWithoutStealing skipped: ",
			 "bDontPickupReadBooks skipped: ", "bDisableSpaceshipDockingIMOD skipped: " }) {
		EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const auto& line) { return line.starts_with(feature); }), 1)
			<< feature;
	}
	EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
				  [](const auto& line) { return line.starts_with("bCacheEditorIDs skipped form class "); }),
		static_cast<std::ptrdiff_t>(form_table_count));
	EXPECT_EQ(before.changes_outside({}), "");
}

namespace
{
	using Protect = BOOL WINAPI(LPVOID, SIZE_T, DWORD, PDWORD);
	Protect* real_protect = nullptr;
	std::uintptr_t refused_page = 0;

	// VirtualProtect as Windows gives it, but for one page, which it refuses.
	BOOL WINAPI protect_all_but_one_page(LPVOID address, SIZE_T size, DWORD protection, PDWORD old)
	{
		const auto first = reinterpret_cast<std::uintptr_t>(address);
		if (refused_page >= first - first % 0x1000 && refused_page < first + size) {
			::SetLastError(ERROR_ACCESS_DENIED);
			return FALSE;
		}
		return real_protect(address, size, protection, old);
	}

	std::uintptr_t slot_address(std::size_t position, std::size_t index)
	{
		return reinterpret_cast<std::uintptr_t>(form_tables::address(position)) + 8 * index;
	}

	std::uintptr_t page_of(std::uintptr_t address)
	{
		return address - address % 0x1000;
	}
}

// A form class whose slots 76 to 78 lie on two pages, one of which Windows will not make
// writable: none of its slots is written (a class with its getter swapped and its setter
// not would answer "" for every form), it is named with the page and the error, and the
// other classes are hooked.
TEST(PatchFaults, AFormClassOnAPageThatCannotBeUnprotectedIsSkippedWhole)
{
	std::size_t straddling = form_table_count;
	for (std::size_t position = 0; position < form_table_count && straddling == form_table_count; ++position) {
		if (page_of(slot_address(position, 76)) != page_of(slot_address(position, 78))) {
			straddling = position;
		}
	}
	ASSERT_LT(straddling, form_table_count) << "no stand-in table has slots 76 to 78 across a page";
	refused_page = page_of(slot_address(straddling, 78));

	HostOptions options;
	options.base_ini = "[Tweaks]\r\nbSkipJailOnPayFine = false\r\nbGrabWithoutStealing = false\r\n"
					   "bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";
	StandInHost host(options);
	ASSERT_TRUE(host.load());
	real_protect = reinterpret_cast<Protect*>(
		redirect_import(host.module(), "kernel32.dll", "VirtualProtect", reinterpret_cast<void*>(&protect_all_but_one_page)));
	ASSERT_NE(real_protect, nullptr);
	host.post_load();

	for (const std::size_t slot : { 76u, 77u, 78u }) {
		EXPECT_EQ(form_tables::slot(straddling, slot), form_tables::original(straddling, slot)) << slot;
	}
	const auto messages = log_messages();
	EXPECT_EQ(count(messages, fmt::format("bCacheEditorIDs skipped form class TESForm (ID {}): Windows did not make the "
										  "page at 0x{:X} "
										  "writable (error 5). Nothing was changed there: editor IDs of that class are not "
										  "cached; the other classes are.",
								  form_tables::id(straddling), refused_page)),
		1u);
	// Every class with no slot on the refused page is hooked.
	std::size_t hooked = 0;
	for (std::size_t position = 0; position < form_table_count; ++position) {
		if (page_of(slot_address(position, 76)) == refused_page || page_of(slot_address(position, 78)) == refused_page) {
			continue;
		}
		EXPECT_NE(form_tables::slot(position, 77), form_tables::original(position, 77)) << position;
		++hooked;
	}
	EXPECT_GT(hooked, 100u);
	EXPECT_EQ(count(messages, "\tInstalled editorID cache"), 1u);

	redirect_import(host.module(), "kernel32.dll", "VirtualProtect", reinterpret_cast<void*>(real_protect));
	form_tables::restore();
}

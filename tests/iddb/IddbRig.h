#pragma once
// What the game-module and Address Library tests share: the probe plugin's exports,
// the stand-in objects registered under a few IDs of their own, and the "key value"
// lines a child scenario prints for its parent.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "GameIds.h"
#include "Host.h"
#include "Scenario.h"

namespace iddb_test
{
	using Bytes = std::vector<std::uint8_t>;

	inline constexpr const char* mapping_name = "COMMONLIB_IDDB_OFFSETS_1_15_216_0";
	inline constexpr const char* fill_lock_name = "COMMONLIB_IDDB_OFFSETS_1_15_216_0_LOCK";
	inline constexpr const wchar_t* file_name = L"versionlib-1-15-216-0.bin";

	// IDs that no part of the stand-in game registers.
	inline constexpr std::uint64_t unregistered_id = 4;
	inline constexpr std::uint64_t beyond_every_id = 10'000'000;

	using offset_function = std::uint64_t(std::uint64_t);
	using text_function = void(wchar_t*, std::size_t);
	using code_function = std::int32_t();
	using view_function = const void*(std::uint64_t*, bool*);
	using table_function = const void*(std::uint64_t*);

	template <class F>
	F* probe(HMODULE module, const char* name)
	{
		return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
	}

	std::string utf8(const std::wstring& text);
	std::wstring widen(const std::string& text);

	// Every ID the stand-in game registered, with its offset from this program's base.
	std::vector<vh::test::AddressEntry> registered();
	Bytes bytes_of(const std::vector<vh::test::AddressEntry>& entries, int format);

	// Child side: one line per fact, flushed at once, since a fatal report may follow.
	void say(const char* key, const std::string& value);
	void say_lookup(const char* key, std::uint64_t id, std::uint64_t offset);
	// Prints "<key> <id> <offset>" for each ID, through the probe's lookup.
	void look_up(HMODULE module, const std::vector<std::uint64_t>& ids, const char* key = "offset");

	// Parent side.
	struct ChildFacts
	{
		std::map<std::string, std::vector<std::string>> values;
		std::map<std::uint64_t, std::uint64_t> offsets;   // from "offset" lines
		std::string first(const std::string& key) const;
	};
	ChildFacts facts_of(const std::string& output, const char* offset_key = "offset");

	// "REL/IDDB/IDDB.cpp(123): text" -> file, line and text; false when not of that shape.
	struct BoxText
	{
		std::wstring file;
		int line = 0;
		std::wstring message;
	};
	bool split_box(const std::wstring& text, BoxText& out);
}

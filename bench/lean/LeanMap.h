#pragma once
// The bare map that the editor-ID lookups are measured against: a FormID's editor ID as
// the pointer to the game's pooled text, in a plain boost::unordered_flat_map with no
// lock, no reader bookkeeping and no writer. `vh_lean_find` is its whole lookup. It lives
// in a translation unit of its own, LeanMap.cpp, so that a caller reaches it only through
// a call, as a plugin reaches GetFormEditorID.
//
// That one source is built twice, because the compiler alone moves the bare map's
// lookup by 15 to 20 %: with the plugin's compiler and flags, linked into the benchmark,
// and with MinGW's GCC at -O2, as LeanMapGcc.dll beside the benchmark. A benchmark takes
// both from `lean_builds` and holds the plugin to the faster.
//
// One thread at a time: the map cannot take an insert while it is read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace vh::bench
{
	using LeanMap = boost::unordered_flat_map<std::uint32_t, const char*>;
}

#if defined(VH_LEAN_DLL)
#	define VH_LEAN_API extern "C" __declspec(dllexport)
#else
#	define VH_LEAN_API extern "C"
#endif

// The text stored for `formID`, or "" when the map has none (never null).
VH_LEAN_API const char* vh_lean_find(const vh::bench::LeanMap& map, std::uint32_t formID);

// The same map asked the way the game asks a form class's slot 77: a function that takes
// the form and reads its FormID at +0x28, reached through a table of its own.
// `vh_lean_table` returns a table whose slot `slot` holds it, asking `map`.
VH_LEAN_API const void* vh_lean_table(const vh::bench::LeanMap& map, std::size_t slot);

namespace vh::bench
{
	using LeanFind = const char* (*)(const LeanMap& map, std::uint32_t formID);
	using LeanTable = const void* (*)(const LeanMap& map, std::size_t slot);

	// One build of the bare map's lookup.
	struct LeanBuild
	{
		const char* compiler;
		LeanFind find;
		LeanTable table;
	};

	// The plugin's compiler's build first, then GCC's (loaded from LeanMapGcc.dll beside
	// the program). Ends the program with a message when the second cannot be loaded.
	std::vector<LeanBuild> lean_builds();
}

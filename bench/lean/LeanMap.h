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
// Beside it, the bare stores (LeanStore.cpp), doing the cache's job with nothing else: the
// game's string calls for each store, the FormID's handle kept in a
// boost::unordered_flat_map (the first stored wins), and, when `named`, a second map
// beside it from the case-blind hash of the text to the first FormID stored with it, as
// the cache's index by name does.
//
// One thread at a time: the maps cannot take an insert while they are read.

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

extern "C"
{
	// The game's two string functions: make a handle for a text (16 bytes, zeroed first),
	// and give a handle back.
	struct VhLeanPool
	{
		void (*make)(void* handle, const char* text, const void* form);
		void (*release)(void* handle);
	};
}

// A store of its own; `named` adds the reverse index of the names.
VH_LEAN_API void* vh_lean_stores_new(const VhLeanPool* pool, int named);
// Gives every handle back and frees the store.
VH_LEAN_API void vh_lean_stores_free(void* stores);
// What the cache's store does for `form` (its FormID at +0x28) and `text`.
VH_LEAN_API void vh_lean_store(void* stores, const void* form, const char* text);
// The text kept for `formID` ("" for none), and the FormID kept for a name (0 for none,
// also when the store keeps no names): for checking what a store holds.
VH_LEAN_API const char* vh_lean_stores_text(const void* stores, std::uint32_t formID);
VH_LEAN_API std::uint32_t vh_lean_stores_form(const void* stores, const char* text);
VH_LEAN_API std::size_t vh_lean_stores_size(const void* stores);

namespace vh::bench
{
	struct LeanStores
	{
		void* (*create)(const VhLeanPool* pool, int named);
		void (*free)(void* stores);
		void (*store)(void* stores, const void* form, const char* text);
		const char* (*text)(const void* stores, std::uint32_t formID);
		std::uint32_t (*form)(const void* stores, const char* text);
		std::size_t (*size)(const void* stores);
	};

	using LeanFind = const char* (*)(const LeanMap& map, std::uint32_t formID);
	using LeanTable = const void* (*)(const LeanMap& map, std::size_t slot);

	// One build of the bare map's lookup.
	struct LeanBuild
	{
		const char* compiler;
		LeanFind find;
		LeanTable table;
		LeanStores stores;
	};

	// The plugin's compiler's build first, then GCC's (loaded from LeanMapGcc.dll beside
	// the program). Ends the program with a message when the second cannot be loaded.
	std::vector<LeanBuild> lean_builds();
}

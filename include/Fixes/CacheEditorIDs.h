#pragma once
// The editor-ID hooks on the game's form classes. Slots 76, 77 and 78 of every table in
// `Game::EditorID::tables` are replaced: the set function caches the text and then runs
// the game's own, the two queries answer from the cache alone. Installed once, on the
// post-load thread, while game threads may already be calling through the tables; the
// replacements then run on any game thread.

#include <cstddef>
#include <cstdint>

namespace Fixes::CacheEditorIDs
{
	// What the game's set function returns, handed back untouched: the whole of RAX.
	using SetResult = std::uint64_t;
	using SetFunction = SetResult(void* form, const char* text);

	void Install();

	// Whether the hooks are in place, so that the cache fills: any thread.
	bool Installed() noexcept;

	// Slot 76: the cached entry's 32-bit word, or 0.
	std::uint32_t GetEditorIDWord(const void* form);

	// Slot 77: the cached editor ID, or "": never null.
	const char* GetEditorID(const void* form);

	// Slot 78 of the table at `Position` in `Game::EditorID::tables`: caches `text` (which
	// may be null) when it is worth keeping, then calls that table's own set function.
	template <std::size_t Position>
	SetResult SetEditorID(void* form, const char* text);
}

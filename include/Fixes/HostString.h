#pragma once
// The game's pooled, reference-counted string handle and the pool entry it points at.
//
// A `HostString` is 16 bytes: the entry pointer (or null) and a second word that the
// game owns and the plugin copies unchanged. Handles are made and released only by the
// game (`HostString::make` and the destructor call the game's own functions), while a
// copy takes one more reference by bumping the entry's count in place, atomically, as
// the game does. The destructor always hands the handle back to the game, also when its
// entry pointer is null (a moved-from handle): the game accepts that.
//
// An entry may forward to another entry that holds the text; `resolve_entry` follows
// such a chain. Entries live in the game's pool, so a resolved entry pointer stays
// valid however the handle that led to it is moved around.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Fixes
{
	// The part of a game pool entry that the plugin reads. Bytes 0 to 7 are the game's.
	struct HostStringEntry
	{
		static constexpr std::uint8_t forwards = 0x2;

		std::uint64_t gameHeader;
		std::uint64_t linkOrWord;  // `link` when `flags` has `forwards`, else `word` in the low half
		std::uint32_t refcount;
		std::uint8_t flags;
		// The NUL-terminated text starts at +24.

		const HostStringEntry* link() const { return reinterpret_cast<const HostStringEntry*>(linkOrWord); }
		std::uint32_t word() const { return static_cast<std::uint32_t>(linkOrWord); }
		const char* text() const { return reinterpret_cast<const char*>(this) + 24; }
		bool forwarding() const { return (flags & forwards) != 0; }
	};
	static_assert(offsetof(HostStringEntry, linkOrWord) == 8);
	static_assert(offsetof(HostStringEntry, refcount) == 16);
	static_assert(offsetof(HostStringEntry, flags) == 20);

	// The entry that holds a handle's text: the first one on the chain from `entry`
	// without the forwarding bit, or null when the chain starts or ends with null.
	inline const HostStringEntry* resolve_entry(const HostStringEntry* entry)
	{
		while (entry != nullptr && entry->forwarding()) {
			entry = entry->link();
		}
		return entry;
	}

	class HostString
	{
	public:
		HostString() noexcept = default;

		HostString(const HostString& other) noexcept : _entry(other._entry), _word(other._word)
		{
			if (_entry != nullptr) {
				std::atomic_ref(_entry->refcount).fetch_add(1, std::memory_order_relaxed);
			}
		}

		HostString(HostString&& other) noexcept : _entry(other._entry), _word(other._word) { other._entry = nullptr; }

		HostString& operator=(const HostString&) = delete;
		HostString& operator=(HostString&&) = delete;

		// Gives the handle back to the game's pool (game function 139340).
		~HostString();

		// Fills this all-zero handle with the game's handle for `text`, made for `form`
		// (game function 47386). It then owns one reference, or keeps a null entry when
		// the game made none.
		void make(const char* text, const void* form);

		const HostStringEntry* entry() const noexcept { return _entry; }

	private:
		HostStringEntry* _entry = nullptr;
		std::uint64_t _word = 0;
	};
	static_assert(sizeof(HostString) == 16);
}

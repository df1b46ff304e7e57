#pragma once
// The plugin's own record of every editor ID the game hands to a hooked form: one
// process-wide map from FormID to the game's pooled handle for the text.
//
// Entries are added, never changed or removed; the first text stored for a FormID is
// the one it keeps. Each stored handle holds one reference in the game's string pool
// until the plugin unloads, so lookups answer with the pool's own characters, which stay
// valid for as long as the plugin is loaded, or with a static empty string.
//
// Any thread may store or look up. Stores are serialised by one mutex, held across the
// game's string calls, the insert and the release. Lookups never take that mutex: they
// share `ReadMostlyLock`, which a store takes exclusively only around the insert (a
// growing map moves its values), and they copy the entry pointer out before letting go.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "Fixes/HostString.h"
#include "Game/Points.h"

namespace Fixes
{
	// The map type of the cache, with the value type (and allocator) left open so that
	// benchmarks can measure the very same container with values and allocators of their own.
	template <class Value, class Allocator = std::allocator<std::pair<const std::uint32_t, Value>>>
	using EditorIDMapOf =
		boost::unordered_flat_map<std::uint32_t, Value, boost::hash<std::uint32_t>, std::equal_to<std::uint32_t>, Allocator>;

	using EditorIDMap = EditorIDMapOf<HostString>;

	// A reader-writer lock for data that is read far more often than it changes. A reader
	// announces itself in one of `slot_count` counters, each on a cache line of its own and
	// picked by the reader's thread, so readers on different threads do not contend for one
	// line; a writer raises a flag and waits until every counter is zero. Readers that meet
	// the raised flag step back and wait for it to drop. Writers must be serialised by the
	// caller (the cache's mutex does that), and a thread must not read while it writes.
	class ReadMostlyLock
	{
	public:
		static constexpr std::size_t slot_count = 64;

		struct alignas(64) Slot
		{
			std::atomic<std::uint32_t> readers{ 0 };
		};

		Slot& lock_shared() noexcept;
		static void unlock_shared(Slot& slot) noexcept;

		void lock() noexcept;
		void unlock() noexcept;

	private:
		alignas(64) std::atomic<bool> _writing{ false };
		std::array<Slot, slot_count> _slots;
	};

	class EditorIDCache
	{
	public:
		// The process-wide cache, created empty on the first call from any thread.
		static EditorIDCache& get();

		EditorIDCache(const EditorIDCache&) = delete;
		EditorIDCache& operator=(const EditorIDCache&) = delete;

		// Caches the editor ID of a game form, unless its FormID already has one. The game
		// makes a handle for the text on every call. `text` must be non-null and non-empty.
		void store(const void* form, const char* text);

		// The cached text for a FormID, or "" when there is none: never null.
		const char* find_text(std::uint32_t formID) const;

		// The cached entry's 32-bit word for a FormID, or 0 when there is none.
		std::uint32_t find_word(std::uint32_t formID) const;

	private:
		EditorIDCache() = default;
		~EditorIDCache() = default;

		// The pool entry that holds the text for a FormID, after forwarding; null when the
		// FormID is absent or its handle leads nowhere.
		const HostStringEntry* resolved_entry(std::uint32_t formID) const;

		std::mutex _lock;
		EditorIDMap _map;
		mutable ReadMostlyLock _readers;
	};

	// The FormID of a game form.
	inline std::uint32_t form_id(const void* form)
	{
		std::uint32_t id = 0;
		std::memcpy(&id, static_cast<const std::byte*>(form) + Game::Form::formID, sizeof(id));
		return id;
	}
}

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
// game's string calls and the insert; readers never take it and never wait (see
// `EditorIDTable`). The handles that own the pool references sit in storage of their
// own that never moves, so growing the index copies pointers and hands nothing to the
// game, and a game function that looks an editor ID up again from inside a store finds
// nothing locked against it.
//
// The cache also answers the other way round, from an editor ID to its FormID, with ASCII
// letter case ignored, as the game's editor IDs are compared. The index keeps those names
// beside the keys, filled by the same stores under the same mutex; when two FormIDs
// carry one editor ID, the first stored answers. Only editor IDs of up to
// `max_name_length` characters are found this way, so a question never needs to read
// more than that bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "Fixes/EditorIDTable.h"
#include "Fixes/HostString.h"
#include "Game/Points.h"

namespace Fixes
{
	// Editor IDs are compared with ASCII letters folded to lower case, bytes otherwise.
	constexpr unsigned char fold_case(char c) noexcept
	{
		const auto byte = static_cast<unsigned char>(c);
		return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
	}

	// `fold_case` on each of the eight bytes of a word at once.
	constexpr std::uint64_t fold_case_word(std::uint64_t word) noexcept
	{
		constexpr std::uint64_t each_byte = 0x0101010101010101ull;
		// Per byte, with no carry out of any: the top bit of low7 + 0x3F is set from 'A'
		// (0x41) up, that of low7 + 0x25 from '[' (0x5B) up; bytes of 0x80 and over stay.
		const std::uint64_t low7 = word & (0x7F * each_byte);
		const std::uint64_t upper = (low7 + 0x3F * each_byte) & ~(low7 + 0x25 * each_byte) & ~word & (0x80 * each_byte);
		return word | (upper >> 2);
	}

	// Equal names, case aside, hash alike: eight folded bytes at a time, each word mixed
	// in with a multiply, so that a store hashes a name in a few steps.
	inline std::uint32_t name_hash(const char* text, std::size_t length) noexcept
	{
		constexpr std::uint64_t mix = 0xBF58476D1CE4E5B9ull;
		std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
		std::size_t at = 0;
		for (; length - at >= 8; at += 8) {
			std::uint64_t word = 0;
			std::memcpy(&word, text + at, 8);
			hash = (hash ^ fold_case_word(word)) * mix;
			hash ^= hash >> 29;
		}
		if (at < length) {
			std::uint64_t word = 0;
			std::memcpy(&word, text + at, length - at);
			hash = (hash ^ fold_case_word(word)) * mix;
			hash ^= hash >> 29;
		}
		return static_cast<std::uint32_t>((hash * 0x94D049BB133111EBull) >> 32);
	}

	// Whether the NUL-terminated `stored` equals the `length` characters of `wanted`, case
	// aside. Reads at most `length` + 1 characters of `stored`.
	constexpr bool same_name(const char* stored, const char* wanted, std::size_t length) noexcept
	{
		for (std::size_t i = 0; i < length; ++i) {
			if (stored[i] == '\0' || fold_case(stored[i]) != fold_case(wanted[i])) {
				return false;
			}
		}
		return stored[length] == '\0';
	}

	// The longest editor ID found by name; the game's own are far shorter.
	inline constexpr std::size_t max_name_length = 512;

	// The cache's storage, open in the handle type and the allocator so that benchmarks
	// can measure the very same structure with handles and allocators of their own.
	template <class Handle, class Allocator = std::allocator<std::byte>, class Watch = NoProbeWatch>
	class EditorIDStore
	{
	public:
		explicit EditorIDStore(const Allocator& allocator = Allocator()) : _index(allocator), _handles(HandleAllocator(allocator))
		{}

		// Any thread.
		bool find(std::uint32_t key, const HostStringEntry*& entry) const noexcept { return _index.find(key, entry); }
		bool find_near(std::uint32_t key, const HostStringEntry*& entry) const noexcept { return _index.find_near(key, entry); }

		// The writer only.
		bool contains(std::uint32_t key) const noexcept { return _index.contains(key); }

		// Any thread. The FormID of the first key stored whose text equals `text`, case
		// aside, or 0: also for a null or empty text and for one longer than
		// `max_name_length`, of which no more than that bound is read.
		std::uint32_t find_form(const char* text) const noexcept
		{
			if (text == nullptr) {
				return 0;
			}
			const std::size_t length = ::strnlen(text, max_name_length + 1);
			if (length == 0 || length > max_name_length) {
				return 0;
			}
			return find_name(text, length);
		}

		// Any thread. As `find_form`, for `length` characters, length at most `max_name_length`.
		std::uint32_t find_name(const char* text, std::size_t length) const noexcept
		{
			return _index.find_name(name_hash(text, length), [text, length](const HostStringEntry* entry) noexcept {
				const HostStringEntry* const resolved = resolve_entry(entry);
				return resolved != nullptr && same_name(resolved->text(), text, length);
			});
		}

		// A text's length, counted up to one past `max_name_length`, and its name hash.
		struct HashedText
		{
			std::size_t length;
			std::uint32_t hash;
		};

		// The writer only: hashes the text that a store of `key` hands to the game, and asks
		// for the slots that the store will probe to be fetched meanwhile (see
		// `EditorIDTable::prefetch`).
		HashedText prefetch(std::uint32_t key, const char* text) const noexcept
		{
			const std::size_t length = ::strnlen(text, max_name_length + 1);
			const HashedText hashed{ length, name_hash(text, length) };
			_index.prefetch(key, hashed.hash);
			return hashed;
		}

		// The writer only; `key` must be absent. Keeps a copy of `made` (one more
		// reference) for good, found by its text too unless an equal text is stored or
		// the text is longer than `max_name_length`. False when the index by name cannot
		// grow: the copy is kept all the same, found by its FormID only. When the index by
		// FormID cannot grow the copy is given back, the store is unchanged and
		// std::bad_alloc propagates.
		bool insert_copy(std::uint32_t key, const Handle& made) { return insert_copy(key, made, nullptr, {}); }

		// As above, for a handle that the game made from `text`, hashed by `prefetch`. A
		// handle that does not forward names the pool's entry for that text, which holds it
		// (case aside: the pool may hand out an equal text stored earlier), so the name is
		// taken from `text`, which the game has just read, and the entry's own characters,
		// which may lie on a line nothing else has touched, are not read. A handle that
		// forwards is found by the text of the entry it leads to.
		bool insert_copy(std::uint32_t key, const Handle& made, const char* text, const HashedText& hashed)
		{
			_handles.emplace_back(made);
			try {
				const HostStringEntry* const stored = _handles.back().entry();
				const HostStringEntry* const resolved = resolve_entry(stored);
				if (resolved == nullptr) {
					_index.insert(key, stored);
					return true;
				}
				HashedText name = hashed;
				if (text == nullptr || resolved != stored) {
					text = resolved->text();
					name.length = ::strnlen(text, max_name_length + 1);
					name.hash = name_hash(text, name.length);
				}
				if (name.length == 0 || name.length > max_name_length) {
					_index.insert(key, stored);
					return true;
				}
				return _index.insert_named(key, stored, name.hash, [text, length = name.length](const HostStringEntry* entry) noexcept {
					const HostStringEntry* const other = resolve_entry(entry);
					return other != nullptr && same_name(other->text(), text, length);
				});
			} catch (...) {
				_handles.pop_back();
				throw;
			}
		}

		std::size_t size() const noexcept { return _index.size(); }
		const EditorIDTable<Allocator, Watch>& index() const noexcept { return _index; }

	private:
		using HandleAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Handle>;

		EditorIDTable<Allocator, Watch> _index;
		// Destroyed before the index: every handle goes back to the game at unload.
		std::deque<Handle, HandleAllocator> _handles;
	};

	class EditorIDCache
	{
	public:
		// The process-wide cache, created empty on the first call from any thread.
		static EditorIDCache& get()
		{
			static EditorIDCache cache;
			return cache;
		}

		// What every query path of the plugin asks (the get hooks and the export):
		// `find_text` on the process-wide cache. Inline, and without the first-use check
		// of `get` once the cache exists, so that a lookup found near its home is one short
		// function that saves no register.
		static const char* text_of(std::uint32_t formID) noexcept
		{
			if (const EditorIDCache* const cache = existing()) [[likely]] {
				return cache->find_text(formID);
			}
			return text_at_first_use(formID);
		}

		EditorIDCache(const EditorIDCache&) = delete;
		EditorIDCache& operator=(const EditorIDCache&) = delete;

		// Caches the editor ID of a game form, unless its FormID already has one. The game
		// makes a handle for the text on every call. `text` must be non-null and non-empty.
		void store(const void* form, const char* text);

		// The cached text for a FormID, or "" when there is none: never null. Inline, the
		// common case: a key found near its home whose entry holds its text; all else in
		// one call out of line, made last, so that the inline part keeps nothing across it.
		const char* find_text(std::uint32_t formID) const noexcept
		{
			const HostStringEntry* entry = nullptr;
			if (_store.find_near(formID, entry)) [[likely]] {
				if (entry == nullptr) {
					return empty_text;
				}
				if (!entry->forwarding()) [[likely]] {
					return entry->text();
				}
			}
			return find_text_everywhere(formID);
		}

		// The FormID whose cached editor ID equals `text`, case aside, or 0: also for a
		// null or empty text and for one longer than `max_name_length`, of which no more
		// than that bound is read.
		std::uint32_t find_form(const char* text) const noexcept { return _store.find_form(text); }

		// Any thread: how many FormIDs are cached (it only grows).
		std::size_t count() const noexcept { return _count.load(std::memory_order_relaxed); }

		// The cached entry's 32-bit word for a FormID, or 0 when there is none.
		std::uint32_t find_word(std::uint32_t formID) const noexcept
		{
			const auto entry = resolved_entry(formID);
			return entry != nullptr ? entry->word() : 0;
		}

		static constexpr char empty_text[] = "";

	private:
		// Out of line, so that the first-use construction inlined into every lookup stays small.
		EditorIDCache();

		// `find_text` in full.
#if defined(__GNUC__)
		[[gnu::noinline]]
#endif
		const char*
		find_text_everywhere(std::uint32_t formID) const noexcept;

		// The cache once its construction has finished, else null.
		static const EditorIDCache* existing() noexcept
		{
			return constructed().load(std::memory_order_acquire);
		}
		static std::atomic<const EditorIDCache*>& constructed() noexcept
		{
			static std::atomic<const EditorIDCache*> cache{ nullptr };
			return cache;
		}
#if defined(__GNUC__)
		[[gnu::noinline]]
#endif
		static const char*
		text_at_first_use(std::uint32_t formID) noexcept;
		~EditorIDCache() = default;

		// The pool entry that holds the text for a FormID, after forwarding; null when the
		// FormID is absent or its handle leads nowhere.
		const HostStringEntry* resolved_entry(std::uint32_t formID) const noexcept
		{
			const HostStringEntry* entry = nullptr;
			if (!_store.find(formID, entry)) {
				return nullptr;
			}
			// The entry lives in the game's pool, not in the store.
			return resolve_entry(entry);
		}

		std::mutex _lock;
		EditorIDStore<HostString> _store;
		std::atomic<std::size_t> _count{ 0 };
		// Under the mutex: whether a store has found the index by name full and said so.
		bool _names_full_logged = false;
	};

	// The FormID of a game form.
	inline std::uint32_t form_id(const void* form)
	{
		std::uint32_t id = 0;
		std::memcpy(&id, static_cast<const std::byte*>(form) + Game::Form::formID, sizeof(id));
		return id;
	}
}

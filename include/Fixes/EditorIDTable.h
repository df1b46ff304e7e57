#pragma once
// The index of the editor-ID cache: FormID -> the pool entry of the cached text, and
// back from a hash of the text to the FormID, for readers that never wait.
//
// Open addressing with linear probing over 16-byte slots. A slot holds a tag (zero while
// empty, else the key with a presence bit) and the entry pointer. A key is inserted once
// and never changes or goes away, so the writer stores the entry first and then
// publishes the tag with a release store; a reader that sees the tag with an acquire load
// sees the entry that came with it. Growth builds a larger table beside the old one,
// copies the slots (pointers only: the handles that own the references live elsewhere
// and never move) and publishes it with one store of the table pointer.
//
// The names. The same allocation holds a second array of `capacity` 8-byte name slots:
// the high half a 32-bit hash of the text (its lowest bit set, so never zero), the low
// half the FormID, written in one release store after the key's slot was published.
// `find_name` probes from the hash's home, and for each slot whose hash matches, finds
// the FormID in the same table and hands its entry to the caller's comparison. The
// writer adds a name only when no equal name is there yet (the first stored wins), so
// the names cost 8 bytes a slot: at most 8 * 1.5 / 0.8 = 15 bytes a key. Growth copies
// them with the keys. A table is reached through the table pointer alone, so the
// protection below covers the names exactly as it covers the keys.
//
// Replaced tables and the readers still in them. Each reader thread has a slot of its own
// with a hazard: the number (address) of the table it last checked against the table
// pointer. A lookup loads the table pointer; when it equals the hazard the lookup probes
// at once and writes nothing. Otherwise it publishes the table in its hazard (a seq_cst
// exchange), loads the table pointer again (seq_cst) and repeats until the two agree.
// While the first publication is under way the hazard carries a low "unchecked" bit,
// cleared once the second load agrees, so that a lookup never trusts a hazard it did not
// check itself (see below, on ended threads). The writer, after publishing a grown table,
// notes every reader slot whose hazard names the old one and frees the old table at a
// later insert, once none does any more (or its owner has ended). A thread that finds
// every reader slot taken counts itself in a shared count around its lookup instead (two
// atomic read-modify-writes per lookup: correct, but slower).
//
// Why no reader probes a freed table. Every write of a hazard is seq_cst (the exchange
// and the store that clears the unchecked bit), the writer stores the table pointer with
// seq_cst, and the reader's second load and the writer's loads of the hazards are
// seq_cst. All seq_cst operations lie in one total order S, consistent with
// happens-before, and a seq_cst load reads the last write of its object before it in S.
// Take table X and one reader. The reader probes X only after (a) its exchange put X in
// its hazard and then (b) its seq_cst load of the table pointer read X. The writer frees
// X only after (c) its seq_cst store of X's successor and then (d) a seq_cst load of that
// hazard that names another table. As (b) read X and not the successor, (b) precedes (c)
// in S, so (a) < (b) < (c) < (d), and (d) reads the write (a) or a later write of the
// same reader. If it names X (checked or not), X is kept. If it names another table, it
// is a write W that the reader made after it left X; W is a release and (d) an acquire,
// so (d) synchronises with W and every probe of X happens before the free. Later lookups
// that find the table pointer equal to the hazard rest on the same (a) and (b): the hazard
// names X until the reader writes it again, so (d) still reads X. A reader whose exchange
// of X comes after (d) in S (its first load returned a stale X) makes its second load
// after (c): that load reads X's successor or later, never X, and the reader publishes
// again without touching X.
// The shared count follows the same pattern: a reader's fetch_add (seq_cst) precedes its
// seq_cst load of the table pointer, and the writer's seq_cst load of the count follows
// (c). A zero means every increment before it in S was matched by its decrement (a
// release, seen through the count's release sequence), so those lookups happened before
// the free; any later increment is followed by a load that reads X's successor or later.
// Nothing here leans on what the system does to other processors.
//
// Ended threads. The slot of a thread that ends stays with its number, hazard and all,
// and the next thread given that number uses it (`Platform` promises that what the ended
// thread did happens before what the new one does). On the rare retire path the writer
// asks `Platform::thread_alive` about the owners of slots that still hold a replaced
// table, and skips a hazard whose owner has ended. A thread given that number later
// starts after that answer (`Platform` promises that too), so its first load of the table
// pointer reads X's successor or later, which differs from the hazard it inherits, and it
// publishes before it probes. A thread given the number earlier is alive when asked, and
// the hazard counts for it. An inherited hazard whose check never ended still carries the
// unchecked bit, so the new thread publishes for itself rather than trust it. A thread
// that ended inside a lookup keeps its own hazard, which protects nobody else's: another
// reader in the same table has its own.
// A thread that ends inside a lookup on the shared count leaves the count above zero for
// good, so every later replaced table is kept (safe, at the cost of memory).
//
// ABA. Hazards are numbers, only ever compared, and the writer keeps any replaced table
// whose address a hazard of a live owner holds, whatever table that hazard was written
// for. A live owner's hazard keeps its table from being freed, so only an ended thread's
// hazard can outlive its table and name an address that a new table reuses. A thread that
// inherits that slot and loads the new table finds it equal to the hazard and probes it
// without publishing: the hazard then protects the new table, since the writer's scans of
// it read that number (nobody has written the hazard since the writer freed the old table,
// which the ended thread's writes happen before) and the new thread is alive whenever it
// can be in the table. A reader's second load, not its first, gives the table it probes,
// so a stale first load that equals a reused address still ends on the table that is
// current. A reused address can make the writer keep a table longer, never free one early.
//
// Cost and memory. While the table stays the same a lookup makes no write; beside the
// probe it reads its thread number and its slot's owner and hazard (one cache line of
// its own, which only the writer's rare scans share). A reader that stops
// looking up holds the table of its last lookup until it looks up again or ends: with
// idle readers on different tables, up to every table growth replaced is kept.
//
// `Platform` gives:
// - `static std::uint32_t current_thread()`: non-zero and distinct for every live thread.
//   A number goes to a new thread only after the thread that had it has ended, and what
//   the ended thread did happens before what the new one does.
// - `static bool thread_alive(std::uint32_t thread)`: for the writer, on the retire path.
//   False only when no live thread has that number; what the ended thread did happens
//   before the answer, and a thread given the number afterwards starts after it.
// - optionally `static constexpr bool retires_tables = false`: every replaced table is
//   kept until the index is destroyed, and readers keep no hazards at all. That is what
//   the benchmark sets beside the plugin's choice, to show what retiring costs.
// - optionally `static void before_probe(const void* table)`: called by a lookup with the
//   table it is about to probe, for tests that hold a reader inside a lookup.
//
// One writer at a time: the caller serialises `insert` (and `contains`, which is for
// the writer). `find` may run on any thread at any time, also inside an insert on the
// writer's own thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Fixes/HostString.h"

namespace Fixes
{
	template <class Platform, class Allocator = std::allocator<std::byte>>
	class EditorIDTable
	{
	public:
		// A table is grown before an insert would fill more than this share of its slots.
		static constexpr std::size_t max_load_numerator = 4;
		static constexpr std::size_t max_load_denominator = 5;
		static constexpr std::size_t reader_slot_count = 256;
		static constexpr bool retires_tables = [] {
			if constexpr (requires { Platform::retires_tables; }) {
				return Platform::retires_tables;
			} else {
				return true;
			}
		}();
		static_assert(!retires_tables || requires(std::uint32_t thread) {
			{ Platform::thread_alive(thread) } -> std::same_as<bool>;
		}, "a Platform that retires tables says which thread numbers belong to live threads");

		explicit EditorIDTable(const Allocator& allocator = Allocator()) : _allocator(allocator) {}

		EditorIDTable(const EditorIDTable&) = delete;
		EditorIDTable& operator=(const EditorIDTable&) = delete;

		~EditorIDTable()
		{
			for (auto& retiring : _retiring) {
				release(retiring.table);
			}
			release(_table.load(std::memory_order_relaxed));
		}

		// Any thread. True and the stored entry (which may be null) when `key` is present.
		bool find(std::uint32_t key, const HostStringEntry*& entry) const noexcept
		{
			return in_table([key, &entry](const Table& table) noexcept { return probe(table, key, entry); });
		}

		// Any thread. The FormID of the first name stored with `hash` whose entry (which
		// may be null) `same(entry)` accepts, or 0. `same` must not throw.
		template <class Same>
		std::uint32_t find_name(std::uint32_t hash, const Same& same) const noexcept
		{
			std::uint32_t found = 0;
			in_table([hash, &same, &found](const Table& table) noexcept {
				found = probe_name(table, hash, same);
				return found != 0;
			});
			return found;
		}

		// The writer only.
		bool contains(std::uint32_t key) const noexcept
		{
			const HostStringEntry* entry = nullptr;
			return probe(*_table.load(std::memory_order_relaxed), key, entry);
		}

		// The writer only; `key` must be absent. Throws std::bad_alloc when the table
		// cannot grow, and then changes nothing.
		void insert(std::uint32_t key, const HostStringEntry* entry)
		{
			place(*room_for_one(), key, entry);
			++_size;
		}

		// As `insert`, and the key is found by `name_hash` too, unless a name stored
		// before has that hash and an entry that `same` accepts (the first stays).
		template <class Same>
		void insert_named(std::uint32_t key, const HostStringEntry* entry, std::uint32_t name_hash, const Same& same)
		{
			Table* const table = room_for_one();
			place(*table, key, entry);
			++_size;
			// One probe: it either meets the equal name or ends on the slot to fill.
			const std::uint32_t wanted = name_hash | 1u;
			auto index = name_home(name_hash, table->capacity);
			for (;;) {
				const std::uint64_t tag = table->names()[index].load(std::memory_order_relaxed);
				if (tag == 0) {
					table->names()[index].store(name_tag(name_hash, key), std::memory_order_release);
					return;
				}
				const HostStringEntry* other = nullptr;
				if (static_cast<std::uint32_t>(tag >> 32) == wanted && probe(*table, static_cast<std::uint32_t>(tag), other) &&
					same(other)) {
					return;
				}
				if (++index == table->capacity) {
					index = 0;
				}
			}
		}

		// The writer only.
		std::size_t size() const noexcept { return _size; }
		std::size_t capacity() const noexcept { return _table.load(std::memory_order_relaxed)->capacity; }
		// Tables replaced by growth that some reader may still be in.
		std::size_t tables_retiring() const noexcept { return _retiring.size(); }

	private:
		struct alignas(16) Slot
		{
			std::atomic<std::uint64_t> tag;
			std::atomic<const HostStringEntry*> entry;
		};
		static_assert(sizeof(Slot) == 16);

		struct alignas(16) Table
		{
			std::size_t capacity;
			std::size_t bytes;

			Slot* slots() noexcept { return reinterpret_cast<Slot*>(this + 1); }
			const Slot* slots() const noexcept { return reinterpret_cast<const Slot*>(this + 1); }
			std::atomic<std::uint64_t>* names() noexcept { return reinterpret_cast<std::atomic<std::uint64_t>*>(slots() + capacity); }
			const std::atomic<std::uint64_t>* names() const noexcept
			{
				return reinterpret_cast<const std::atomic<std::uint64_t>*>(slots() + capacity);
			}
		};

		// Written by its owner only, read by the writer on the retire path.
		struct alignas(64) ReaderSlot
		{
			std::atomic<std::uint32_t> owner{ 0 };
			// The number of the table the owner checked last, with `unchecked` while the
			// check is under way; 0 before the first lookup.
			std::atomic<std::uintptr_t> hazard{ 0 };
		};

		static constexpr std::size_t holder_words = reader_slot_count / 64;
		static constexpr std::size_t first_liveness_check = 16;

		struct Retiring
		{
			Table* table;
			// The reader slots whose hazard named the table when last looked at.
			std::array<std::uint64_t, holder_words> holders;
			// Whether the shared count was above zero when last looked at.
			bool counted;

			bool held() const noexcept
			{
				return counted || std::any_of(holders.begin(), holders.end(), [](std::uint64_t word) { return word != 0; });
			}
		};

		using ByteAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<std::byte>;

		static constexpr std::uint64_t present = std::uint64_t{ 1 } << 32;
		static std::uint64_t tag_of(std::uint32_t key) noexcept { return present | key; }

		// Tables are 16-aligned, so the lowest bit of a hazard is free for this.
		static constexpr std::uintptr_t unchecked = 1;
		static std::uintptr_t number(const Table* table) noexcept { return reinterpret_cast<std::uintptr_t>(table); }

		// Fibonacci hashing, then the high half scaled onto the table: any capacity works.
		static std::size_t home(std::uint32_t key, std::size_t capacity) noexcept
		{
			const auto mixed = static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
			return static_cast<std::size_t>((static_cast<std::uint64_t>(mixed) * capacity) >> 32);
		}

		// The table with room for one more key, grown first when needed.
		Table* room_for_one()
		{
			retire_what_readers_left();
			Table* table = _table.load(std::memory_order_relaxed);
			if ((_size + 1) * max_load_denominator > table->capacity * max_load_numerator) {
				table = grow(table);
			}
			return table;
		}

		static std::uint64_t name_tag(std::uint32_t hash, std::uint32_t key) noexcept
		{
			return (std::uint64_t{ hash | 1u } << 32) | key;
		}

		static std::size_t name_home(std::uint32_t hash, std::size_t capacity) noexcept
		{
			const auto mixed = static_cast<std::uint32_t>(((hash | 1u) * 0x9E3779B97F4A7C15ull) >> 32);
			return static_cast<std::size_t>((static_cast<std::uint64_t>(mixed) * capacity) >> 32);
		}

		// Runs `probe` on the current table, protected from being freed while it runs.
		template <class Probe>
		bool in_table(const Probe& probe) const noexcept
		{
			if constexpr (!retires_tables) {
				return probe(*_table.load(std::memory_order_acquire));
			} else {
				const std::uint32_t thread = Platform::current_thread();
				const ReaderSlot& slot = _readers[first_reader_slot(thread)];
				const Table* table = _table.load(std::memory_order_acquire);
				if (slot.owner.load(std::memory_order_relaxed) != thread ||
					number(table) != slot.hazard.load(std::memory_order_relaxed)) [[unlikely]] {
					return find_publishing(thread, probe);
				}
				before_probe(table);
				return probe(*table);
			}
		}

		// A lookup whose first slot tried is not the thread's, or whose hazard differs from
		// the table pointer: one call out of line, so that every other lookup stays short.
		template <class Probe>
#if defined(__GNUC__)
		[[gnu::noinline]]
#endif
		bool find_publishing(std::uint32_t thread, const Probe& probe) const noexcept
		{
			ReaderSlot* const slot = reader_slot(thread);
			if (slot == nullptr) [[unlikely]] {
				return find_counted(probe);
			}
			// A thread whose slot is not the first one tried comes here every time, and
			// writes only when the table has changed, like any other.
			const Table* table = _table.load(std::memory_order_acquire);
			if (number(table) != slot->hazard.load(std::memory_order_relaxed)) {
				table = publish(*slot, table);
			}
			before_probe(table);
			return probe(*table);
		}

		// The first slot tried is the thread's own on every lookup but its first.
		ReaderSlot* reader_slot(std::uint32_t thread) const noexcept
		{
			const auto index = first_reader_slot(thread);
			if (_readers[index].owner.load(std::memory_order_relaxed) == thread) [[likely]] {
				return &_readers[index];
			}
			return claim_reader_slot(thread, index);
		}

		static std::size_t first_reader_slot(std::uint32_t thread) noexcept
		{
			return static_cast<std::size_t>((thread * 0x9E3779B1u) >> 24) % reader_slot_count;
		}

#if defined(__GNUC__)
		[[gnu::noinline, gnu::cold]]
#endif
		ReaderSlot* claim_reader_slot(std::uint32_t thread, std::size_t index) const noexcept
		{
			for (std::size_t tried = 0; tried < reader_slot_count; ++tried) {
				auto& slot = _readers[index];
				std::uint32_t owner = slot.owner.load(std::memory_order_relaxed);
				if (owner == thread) {
					return &slot;
				}
				if (owner == 0 && slot.owner.compare_exchange_strong(owner, thread, std::memory_order_seq_cst)) {
					return &slot;
				}
				index = (index + 1) % reader_slot_count;
			}
			return nullptr;
		}

		// Makes the hazard name the table that the table pointer holds, and returns it
		// (the value of the last load, which is the table checked).
		const Table* publish(ReaderSlot& slot, const Table* table) const noexcept
		{
			for (;;) {
				slot.hazard.exchange(number(table) | unchecked, std::memory_order_seq_cst);
				const Table* now = _table.load(std::memory_order_seq_cst);
				if (number(now) == number(table)) {
					slot.hazard.store(number(now), std::memory_order_seq_cst);
					return now;
				}
				table = now;
			}
		}

		template <class Probe>
#if defined(__GNUC__)
		[[gnu::noinline, gnu::cold]]
#endif
		bool find_counted(const Probe& probe) const noexcept
		{
			_counted_readers.fetch_add(1, std::memory_order_seq_cst);
			const Table* table = _table.load(std::memory_order_seq_cst);
			before_probe(table);
			const bool found = probe(*table);
			_counted_readers.fetch_sub(1, std::memory_order_release);
			return found;
		}

		static void before_probe([[maybe_unused]] const Table* table) noexcept
		{
			if constexpr (requires { Platform::before_probe(static_cast<const void*>(table)); }) {
				Platform::before_probe(static_cast<const void*>(table));
			}
		}

		static bool probe(const Table& table, std::uint32_t key, const HostStringEntry*& entry) noexcept
		{
			const std::uint64_t wanted = tag_of(key);
			const auto capacity = table.capacity;
			auto index = home(key, capacity);
			for (;;) {
				const std::uint64_t tag = table.slots()[index].tag.load(std::memory_order_acquire);
				if (tag == wanted) {
					entry = table.slots()[index].entry.load(std::memory_order_relaxed);
					return true;
				}
				if (tag == 0) {
					return false;
				}
				if (++index == capacity) {
					index = 0;
				}
			}
		}

		// The names stored with `hash`, in the order stored, until `same` accepts one's entry.
		template <class Same>
		static std::uint32_t probe_name(const Table& table, std::uint32_t hash, const Same& same) noexcept
		{
			const std::uint32_t wanted = hash | 1u;
			const auto capacity = table.capacity;
			auto index = name_home(hash, capacity);
			for (;;) {
				// Acquire: the key's slot was published before the name (see place_name).
				const std::uint64_t tag = table.names()[index].load(std::memory_order_acquire);
				if (tag == 0) {
					return 0;
				}
				if (static_cast<std::uint32_t>(tag >> 32) == wanted) {
					const HostStringEntry* entry = nullptr;
					const auto key = static_cast<std::uint32_t>(tag);
					if (probe(table, key, entry) && same(entry)) {
						return key;
					}
				}
				if (++index == capacity) {
					index = 0;
				}
			}
		}

		static void place_name(Table& table, std::uint64_t tag) noexcept
		{
			auto index = name_home(static_cast<std::uint32_t>(tag >> 32), table.capacity);
			while (table.names()[index].load(std::memory_order_relaxed) != 0) {
				if (++index == table.capacity) {
					index = 0;
				}
			}
			table.names()[index].store(tag, std::memory_order_release);
		}

		static void place(Table& table, std::uint32_t key, const HostStringEntry* entry) noexcept
		{
			auto index = home(key, table.capacity);
			while (table.slots()[index].tag.load(std::memory_order_relaxed) != 0) {
				if (++index == table.capacity) {
					index = 0;
				}
			}
			table.slots()[index].entry.store(entry, std::memory_order_relaxed);
			table.slots()[index].tag.store(tag_of(key), std::memory_order_release);
		}

		Table* allocate(std::size_t capacity)
		{
			const std::size_t bytes = sizeof(Table) + capacity * (sizeof(Slot) + sizeof(std::uint64_t));
			ByteAllocator bytes_allocator(_allocator);
			std::byte* memory = std::allocator_traits<ByteAllocator>::allocate(bytes_allocator, bytes);
			auto* table = ::new (memory) Table{ capacity, bytes };
			for (std::size_t i = 0; i < capacity; ++i) {
				::new (&table->slots()[i]) Slot{ { 0 }, { nullptr } };
			}
			for (std::size_t i = 0; i < capacity; ++i) {
				::new (&table->names()[i]) std::atomic<std::uint64_t>{ 0 };
			}
			return table;
		}

		void release(Table* table) noexcept
		{
			if (table == empty_table()) {
				return;
			}
			ByteAllocator bytes_allocator(_allocator);
			std::allocator_traits<ByteAllocator>::deallocate(bytes_allocator, reinterpret_cast<std::byte*>(table), table->bytes);
		}

		// Grows by half: with at most four fifths of the slots in use before growing, a
		// table is never more than 1.5 / 0.8 slots per key, and old and new together at the
		// switch are 2.5 / 0.8.
		Table* grow(Table* old)
		{
			const std::size_t wanted = std::max<std::size_t>(
				{ 16, old->capacity + old->capacity / 2, (_size + 1) * max_load_denominator / max_load_numerator + 1 });
			// Room for the retirement note first, so that nothing can fail after the switch.
			_retiring.reserve(_retiring.size() + 1);
			Table* table = allocate(wanted);
			for (std::size_t i = 0; i < old->capacity; ++i) {
				const std::uint64_t tag = old->slots()[i].tag.load(std::memory_order_relaxed);
				if (tag != 0) {
					place(*table, static_cast<std::uint32_t>(tag), old->slots()[i].entry.load(std::memory_order_relaxed));
				}
			}
			// Names with one hash keep their order: each is copied after those stored
			// before it, since a walk that starts at an empty slot meets a run of slots
			// in the order they are probed.
			std::size_t start = 0;
			while (start < old->capacity && old->names()[start].load(std::memory_order_relaxed) != 0) {
				++start;
			}
			for (std::size_t n = 0, i = start; n < old->capacity; ++n) {
				if (i == old->capacity) {
					i = 0;
				}
				const std::uint64_t tag = old->names()[i++].load(std::memory_order_relaxed);
				if (tag != 0) {
					place_name(*table, tag);
				}
			}
			_table.store(table, std::memory_order_seq_cst);
			if (old != empty_table()) {
				retire(old);
			}
			return table;
		}

		// After the store of the successor: notes who may still be in `old`.
		void retire(Table* old) noexcept
		{
			if constexpr (!retires_tables) {
				_retiring.push_back(Retiring{ old, {}, true });  // room reserved in grow; never freed early
				return;
			}
			Retiring retiring{ old, {}, _counted_readers.load(std::memory_order_seq_cst) != 0 };
			for (std::size_t i = 0; i < reader_slot_count; ++i) {
				if (names(_readers[i].hazard.load(std::memory_order_seq_cst), old)) {
					retiring.holders[i / 64] |= std::uint64_t{ 1 } << (i % 64);
				}
			}
			if (!retiring.held()) {
				release(old);
				return;
			}
			_retiring.push_back(retiring);  // room reserved in grow
			// Soon after a growth, then ever more rarely, ask after the holders' threads.
			_liveness_interval = first_liveness_check;
			_inserts_to_liveness_check = first_liveness_check;
		}

		static bool names(std::uintptr_t hazard, const Table* table) noexcept
		{
			return (hazard & ~unchecked) == number(table);
		}

		void retire_what_readers_left() noexcept
		{
			if constexpr (!retires_tables) {
				return;
			}
			if (_retiring.empty()) {
				return;
			}
			// Asking whether a thread is alive is a call into the system: only about holders
			// that still hold, and only at 16, 48, 112, 240 ... inserts after the latest
			// growth that left its old table held (readers that look up again leave long
			// before).
			const bool ask_liveness = --_inserts_to_liveness_check == 0;
			if (ask_liveness) {
				_liveness_interval *= 2;
				_inserts_to_liveness_check = _liveness_interval;
			}
			for (auto it = _retiring.begin(); it != _retiring.end();) {
				for (std::size_t word = 0; word < holder_words; ++word) {
					for (std::uint64_t bits = it->holders[word]; bits != 0; bits &= bits - 1) {
						const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
						const ReaderSlot& slot = _readers[i];
						// The owner was set before the hazard the earlier look read, and never changes.
						if (!names(slot.hazard.load(std::memory_order_seq_cst), it->table) ||
							(ask_liveness && !Platform::thread_alive(slot.owner.load(std::memory_order_relaxed)))) {
							it->holders[word] &= ~(std::uint64_t{ 1 } << (i % 64));
						}
					}
				}
				if (it->counted) {
					it->counted = _counted_readers.load(std::memory_order_seq_cst) != 0;
				}
				if (!it->held()) {
					release(it->table);
					it = _retiring.erase(it);
				} else {
					++it;
				}
			}
		}

		// What readers see before the first insert: one empty slot, never written.
		static Table* empty_table() noexcept
		{
			struct Empty
			{
				Table table{ 1, 0 };
				Slot slot{ { 0 }, { nullptr } };
				std::atomic<std::uint64_t> name{ 0 };
			};
			static Empty empty;
			return &empty.table;
		}

		[[no_unique_address]] Allocator _allocator;
		std::atomic<Table*> _table{ empty_table() };
		std::size_t _size = 0;
		std::vector<Retiring> _retiring;
		std::size_t _inserts_to_liveness_check = 0;
		std::size_t _liveness_interval = first_liveness_check;
		alignas(64) mutable std::atomic<std::uint64_t> _counted_readers{ 0 };
		mutable std::array<ReaderSlot, reader_slot_count> _readers{};
	};
}

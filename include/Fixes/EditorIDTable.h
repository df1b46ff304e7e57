#pragma once
// The index of the editor-ID cache: FormID -> the pool entry of the cached text, for
// readers that never wait.
//
// Open addressing with linear probing over 16-byte slots. A slot holds a tag (zero while
// empty, else the key with a presence bit) and the entry pointer. A key is inserted once
// and never changes or goes away, so the writer stores the entry first and then
// publishes the tag with a release store; a reader that sees the tag with an acquire load
// sees the entry that came with it. Growth builds a larger table beside the old one,
// copies the slots (pointers only: the handles that own the references live elsewhere
// and never move) and publishes it with one release store of the table pointer.
//
// Readers do plain loads and stores only, no read-modify-write and no waiting. Around a
// probe a reader bumps a counter in a slot of its own (a store to a cache line no other
// thread writes), so that the writer can tell when no reader is left in a table it
// replaced: after publishing a new table it forces a memory barrier on every processor
// running a thread of the process (`Platform::flush_write_buffers`), then notes the
// readers whose counter was odd (inside a probe). The old table is freed at a later
// insert, once every one of them has moved on. The barrier is what makes the reader's
// unfenced counter store count: either the reader's store is visible to the writer's
// look, or the reader's later load of the table pointer sees the new table.
//
// `Platform` gives `static std::uint32_t current_thread()`, non-zero and distinct for
// every live thread, and `static void flush_write_buffers()`. A reader's own slot is
// found by its thread number and claimed on its first lookup; a thread that finds every
// slot taken reads through a shared counter instead (an atomic increment, which is
// correct but slower). A thread that dies leaves its slot to the next thread that gets
// the same number.
//
// A `Platform` whose `retires_tables` is false makes the other choice: every replaced
// table is kept until the index is destroyed, and readers leave no marks at all. That is
// what the benchmark sets beside the plugin's choice, to show what retiring costs.
//
// One writer at a time: the caller serialises `insert` (and `contains`, which is for
// the writer). `find` may run on any thread at any time, also inside an insert on the
// writer's own thread.

#include <algorithm>
#include <array>
#include <atomic>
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
			const Visit visit(*this);
			return probe(*_table.load(std::memory_order_acquire), key, entry);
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
			retire_what_readers_left();
			Table* table = _table.load(std::memory_order_relaxed);
			if ((_size + 1) * max_load_denominator > table->capacity * max_load_numerator) {
				table = grow(table);
			}
			place(*table, key, entry);
			++_size;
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
		};

		struct alignas(64) ReaderSlot
		{
			std::atomic<std::uint32_t> owner{ 0 };
			// Odd while the owner is inside a probe.
			std::atomic<std::uint64_t> visits{ 0 };
		};

		struct Retiring
		{
			Table* table;
			// Readers that were inside a probe when the table was replaced: the slot
			// index and the count it had then.
			std::vector<std::pair<std::size_t, std::uint64_t>> inside;
			bool shared_inside;
		};

		// Marks a reader's probe. The stores are the owner's alone, so no read-modify-write
		// is needed; the signal fence only keeps the compiler from moving the table load
		// above the first store (the writer's barrier covers the processor).
		class Visit
		{
		public:
			explicit Visit(const EditorIDTable& owner) noexcept : _owner(owner)
			{
				if constexpr (!retires_tables) {
					return;
				}
				_slot = owner.reader_slot(Platform::current_thread());
				if (_slot != nullptr) {
					_visits = _slot->visits.load(std::memory_order_relaxed);
					_slot->visits.store(_visits + 1, std::memory_order_relaxed);
					std::atomic_signal_fence(std::memory_order_seq_cst);
				} else {
					owner._shared_readers.fetch_add(1, std::memory_order_seq_cst);
				}
			}
			~Visit()
			{
				if constexpr (!retires_tables) {
					return;
				}
				if (_slot != nullptr) {
					_slot->visits.store(_visits + 2, std::memory_order_release);
				} else {
					_owner._shared_readers.fetch_sub(1, std::memory_order_release);
				}
			}
			Visit(const Visit&) = delete;
			Visit& operator=(const Visit&) = delete;

		private:
			const EditorIDTable& _owner;
			ReaderSlot* _slot = nullptr;
			std::uint64_t _visits = 0;
		};

		using ByteAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<std::byte>;

		static constexpr std::uint64_t present = std::uint64_t{ 1 } << 32;
		static std::uint64_t tag_of(std::uint32_t key) noexcept { return present | key; }

		// Fibonacci hashing, then the high half scaled onto the table: any capacity works.
		static std::size_t home(std::uint32_t key, std::size_t capacity) noexcept
		{
			const auto mixed = static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
			return static_cast<std::size_t>((static_cast<std::uint64_t>(mixed) * capacity) >> 32);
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
			const std::size_t bytes = sizeof(Table) + capacity * sizeof(Slot);
			ByteAllocator bytes_allocator(_allocator);
			std::byte* memory = std::allocator_traits<ByteAllocator>::allocate(bytes_allocator, bytes);
			auto* table = ::new (memory) Table{ capacity, bytes };
			for (std::size_t i = 0; i < capacity; ++i) {
				::new (&table->slots()[i]) Slot{ { 0 }, { nullptr } };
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
			_table.store(table, std::memory_order_release);
			if (old != empty_table()) {
				retire(old);
			}
			return table;
		}

		void retire(Table* old) noexcept
		{
			if constexpr (!retires_tables) {
				_retiring.push_back(Retiring{ old, {}, true });  // room reserved in grow; never freed early
				return;
			}
			Platform::flush_write_buffers();
			Retiring retiring{ old, {}, _shared_readers.load(std::memory_order_acquire) != 0 };
			for (std::size_t i = 0; i < reader_slot_count; ++i) {
				if (_readers[i].owner.load(std::memory_order_relaxed) == 0) {
					continue;
				}
				const std::uint64_t visits = _readers[i].visits.load(std::memory_order_acquire);
				if ((visits & 1) != 0) {
					try {
						retiring.inside.emplace_back(i, visits);
					} catch (...) {
						// Without room to note the reader, the table is kept for good.
						return;
					}
				}
			}
			if (retiring.inside.empty() && !retiring.shared_inside) {
				release(old);
				return;
			}
			_retiring.push_back(std::move(retiring));  // room reserved in grow
		}

		void retire_what_readers_left() noexcept
		{
			if constexpr (!retires_tables) {
				return;
			}
			for (auto it = _retiring.begin(); it != _retiring.end();) {
				auto& inside = it->inside;
				std::erase_if(inside, [this](const auto& reader) {
					return _readers[reader.first].visits.load(std::memory_order_acquire) != reader.second;
				});
				if (it->shared_inside) {
					it->shared_inside = _shared_readers.load(std::memory_order_acquire) != 0;
				}
				if (inside.empty() && !it->shared_inside) {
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
			};
			static Empty empty;
			return &empty.table;
		}

		[[no_unique_address]] Allocator _allocator;
		std::atomic<Table*> _table{ empty_table() };
		std::size_t _size = 0;
		std::vector<Retiring> _retiring;
		alignas(64) mutable std::atomic<std::uint64_t> _shared_readers{ 0 };
		mutable std::array<ReaderSlot, reader_slot_count> _readers{};
	};
}

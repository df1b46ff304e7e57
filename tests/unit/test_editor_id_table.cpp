// The editor-ID index under the C++ memory model: one writer grows it from empty to a
// million keys while readers look up all the time, and every answer is checked against
// what was stored; a reader held inside a lookup while the writer splits its block and
// fills that block again with other keys; what the index holds with and without readers
// in it; and splits that cannot allocate. Every allocation and free is watched (a freed
// block is zeroed first). Built natively with ThreadSanitizer as well, which watches
// every access of the readers against the writer's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixes/EditorIDTable.h"
#include "WatchedHeap.h"

namespace
{
	// A lookup stopped after its probe, before it checks what it read, until released.
	class Hold
	{
	public:
		void wait_inside(const void* block)
		{
			std::unique_lock lock(_lock);
			_block = block;
			_inside = true;
			_changed.notify_all();
			_changed.wait(lock, [this] { return _released; });
		}

		// The block the held lookup probed.
		const void* wait_until_inside()
		{
			std::unique_lock lock(_lock);
			_changed.wait(lock, [this] { return _inside; });
			return _block;
		}

		void release()
		{
			const std::lock_guard lock(_lock);
			_released = true;
			_changed.notify_all();
		}

	private:
		std::mutex _lock;
		std::condition_variable _changed;
		const void* _block = nullptr;
		bool _inside = false;
		bool _released = false;
	};

	struct TestWatch
	{
		static void before_check(const void* block) noexcept
		{
			if (probed() != nullptr) {
				probed()->push_back(block);
			}
			if (hold() != nullptr) {
				Hold* const held = hold();
				hold() = nullptr;
				held->wait_inside(block);
			}
		}

		// The calling thread's next lookup stops after its probe, at `held`.
		static Hold*& hold()
		{
			thread_local Hold* held = nullptr;
			return held;
		}
		// While set, the calling thread's lookups note every block they probe here.
		static std::vector<const void*>*& probed()
		{
			thread_local std::vector<const void*>* blocks = nullptr;
			return blocks;
		}
	};

	using Table = Fixes::EditorIDTable<>;
	using WatchedTable = Fixes::EditorIDTable<vh::test::WatchedAllocator<std::byte>, TestWatch>;
	using vh::test::Heap;
	using Entries = std::vector<Fixes::HostStringEntry>;

	// Distinct keys over the whole 32-bit range (an odd multiplier is a bijection), 0 first.
	std::uint32_t key_of(std::size_t i)
	{
		return static_cast<std::uint32_t>(i * 2654435761u);
	}
	// Consecutive keys, as one plugin's FormIDs are.
	std::uint32_t consecutive_key(std::size_t i)
	{
		return static_cast<std::uint32_t>(0x01000800u + i);
	}

	// Every 97th key is stored with a null entry, as for a handle the game left empty.
	const Fixes::HostStringEntry* stored_for(const Entries& entries, std::size_t i)
	{
		return i % 97 == 0 ? nullptr : &entries[i];
	}

	template <class Index>
	void insert_keys(Index& table, const Entries& entries, std::size_t from, std::size_t to)
	{
		for (std::size_t i = from; i < to; ++i) {
			table.insert(key_of(i), stored_for(entries, i));
		}
	}

	TEST(EditorIDTable, AnswersNothingUntilAKeyIsStoredAndThenAlwaysItsEntry)
	{
		Table table;
		const Fixes::HostStringEntry* entry = nullptr;
		for (const std::uint32_t key : { 0u, 1u, 0xFF000000u, 0xFFFFFFFFu }) {
			EXPECT_FALSE(table.find(key, entry)) << key;
			EXPECT_FALSE(table.contains(key)) << key;
		}
		Entries entries(3);
		table.insert(0u, &entries[0]);
		table.insert(0xFFFFFFFFu, nullptr);
		table.insert(0xFF000000u, &entries[2]);

		ASSERT_TRUE(table.find(0u, entry));
		EXPECT_EQ(entry, &entries[0]);
		ASSERT_TRUE(table.find(0xFFFFFFFFu, entry));
		EXPECT_EQ(entry, nullptr);
		ASSERT_TRUE(table.find(0xFF000000u, entry));
		EXPECT_EQ(entry, &entries[2]);
		EXPECT_FALSE(table.find(1u, entry));
		EXPECT_TRUE(table.contains(0xFFFFFFFFu));
		EXPECT_EQ(table.size(), 3u);
	}

	// One writer grows `table` from empty to `key_count` keys of `key` while `reader_count`
	// readers look up all the time, mostly at the writer's edge, and check every answer.
	template <class Key>
	void grow_while_readers_check(Table& table, std::size_t key_count, int reader_count, Key key)
	{
		Entries entries(key_count);
		std::atomic<std::size_t> inserted{ 0 };
		std::atomic<bool> done{ false };
		std::atomic<std::uint64_t> wrong{ 0 };
		std::atomic<std::uint64_t> answered{ 0 };

		std::vector<std::thread> readers;
		for (int r = 0; r < reader_count; ++r) {
			readers.emplace_back([&, r] {
				std::minstd_rand random(static_cast<unsigned>(r + 1));
				std::uint64_t count = 0;
				while (!done.load(std::memory_order_acquire)) {
					const std::size_t known = inserted.load(std::memory_order_acquire);
					const std::size_t span = std::min<std::size_t>(known + 64, key_count + 1000);
					const std::size_t i = r % 2 == 0 ? random() % span : (known + random() % 64);
					const Fixes::HostStringEntry* entry = nullptr;
					const bool found = table.find(key(i), entry);
					++count;
					if (i < known) {
						// Stored before this reader looked: it must be there, exactly.
						if (!found || entry != stored_for(entries, i)) {
							++wrong;
						}
					} else if (found && (i >= key_count || entry != stored_for(entries, i))) {
						// Being stored now, or never to be: if it is seen it is whole.
						++wrong;
					}
				}
				answered += count;
			});
		}

		for (std::size_t i = 0; i < key_count; ++i) {
			table.insert(key(i), stored_for(entries, i));
			inserted.store(i + 1, std::memory_order_release);
		}
		done.store(true, std::memory_order_release);
		for (auto& reader : readers) {
			reader.join();
		}

		EXPECT_EQ(wrong.load(), 0u);
		EXPECT_GT(answered.load(), 0u);
		EXPECT_EQ(table.size(), key_count);
		for (std::size_t i = 0; i < key_count; ++i) {
			const Fixes::HostStringEntry* entry = nullptr;
			ASSERT_TRUE(table.find(key(i), entry)) << i;
			ASSERT_EQ(entry, stored_for(entries, i)) << i;
		}
		const Fixes::HostStringEntry* entry = nullptr;
		EXPECT_FALSE(table.find(key(key_count), entry));
		// Splits filled replaced blocks again while the readers were in the index.
		EXPECT_GT(table.refills(), 100u);
	}

	TEST(EditorIDTable, ReadersCheckEveryAnswerWhileOneWriterGrowsItToAMillionKeys)
	{
		Table table;
		grow_while_readers_check(table, 1000000, 12, key_of);
	}

	TEST(EditorIDTable, ReadersCheckEveryAnswerWhileOneWriterStoresConsecutiveKeys)
	{
		Table table;
		grow_while_readers_check(table, 300000, 6, consecutive_key);
	}

	// A thread whose first lookup of `key_of(index)` stops after its probe at `hold`, then
	// notes whether the answer was right: the stored entry, or absent when `present` is false.
	struct HeldReader
	{
		Hold hold;
		std::vector<const void*> probed;
		std::atomic<bool> right{ false };
		std::thread thread;

		HeldReader(const WatchedTable& table, const Entries& entries, std::size_t index, bool present = true)
		{
			thread = std::thread([this, &table, &entries, index, present] {
				TestWatch::hold() = &hold;
				TestWatch::probed() = &probed;
				const Fixes::HostStringEntry* entry = nullptr;
				const bool found = table.find(key_of(index), entry);
				TestWatch::probed() = nullptr;
				right = present ? found && entry == stored_for(entries, index) : !found;
			});
		}
		~HeldReader()
		{
			if (thread.joinable()) {
				finish();
			}
		}
		void finish()
		{
			hold.release();
			thread.join();
		}
	};

	// The reader stops after probing the block of a key (present: it has read the key's
	// slot; absent: it has met an empty slot); the writer splits that block and then fills
	// it again with the keys of other cells. The reader must start again and answer right,
	// and the block must never have been freed.
	void refilled_under_a_held_reader(bool present)
	{
		constexpr std::size_t key_count = 200000;
		Entries entries(key_count);
		WatchedTable table;
		insert_keys(table, entries, 0, 5000);
		// Absent keys are looked up among those stored last, long after the reader stopped.
		const std::size_t index = present ? 4321 : key_count - 1;

		HeldReader held(table, entries, index, present);
		const void* const probed = held.hold.wait_until_inside();
		ASSERT_EQ(probed, table.block_holding(key_of(index)));
		const std::size_t frees_before = Heap::get().free_count();

		// Until the block is split, and then until the next split fills it again.
		std::size_t next = 5000;
		while (table.block_holding(key_of(index)) == probed && next < key_count - 1) {
			table.insert(key_of(next), stored_for(entries, next));
			++next;
		}
		ASSERT_NE(table.block_holding(key_of(index)), probed) << "the block was never split";
		const std::uint64_t refills = table.refills();
		while (table.refills() == refills && next < key_count - 1) {
			table.insert(key_of(next), stored_for(entries, next));
			++next;
		}
		ASSERT_GT(table.refills(), refills) << "the block was never filled again";
		bool in_use_again = false;
		for (std::size_t i = 0; i < next && !in_use_again; ++i) {
			in_use_again = table.block_holding(key_of(i)) == probed;
		}
		EXPECT_TRUE(in_use_again) << "the refilled block is not the one the reader probed";

		held.finish();
		EXPECT_TRUE(held.right);
		ASSERT_GE(held.probed.size(), 2u) << "the reader did not start again";
		EXPECT_EQ(held.probed.front(), probed);
		EXPECT_EQ(Heap::get().frees_of(probed, frees_before), 0u) << "a block was freed while the index lives";
		EXPECT_EQ(Heap::get().free_count(), frees_before);
	}

	TEST(EditorIDTable, AReaderThatFoundItsKeyInABlockFilledAgainMeanwhileStartsAgainAndAnswersRight)
	{
		refilled_under_a_held_reader(true);
	}

	TEST(EditorIDTable, AReaderThatFoundNoKeyInABlockFilledAgainMeanwhileStartsAgainAndAnswersRight)
	{
		refilled_under_a_held_reader(false);
	}

	// What a reader can hold back: nothing. The same stores, with a reader stopped inside a
	// lookup throughout and with none, leave exactly the same memory allocated.
	TEST(EditorIDTable, AReaderStoppedInsideALookupHoldsNothingBack)
	{
		constexpr std::size_t key_count = 100000;
		Entries entries(key_count);
		const auto held_bytes = [&](bool with_reader) {
			const std::size_t before = Heap::get().live_bytes();
			WatchedTable table;
			insert_keys(table, entries, 0, 100);
			std::unique_ptr<HeldReader> held;
			if (with_reader) {
				held = std::make_unique<HeldReader>(table, entries, 7);
				held->hold.wait_until_inside();
			}
			insert_keys(table, entries, 100, key_count);
			const std::size_t bytes = Heap::get().live_bytes() - before;
			if (held) {
				held->finish();
				EXPECT_TRUE(held->right);
			}
			return bytes;
		};
		const std::size_t alone = held_bytes(false);
		EXPECT_EQ(held_bytes(true), alone);
		// Blocks of slots and directories, well within 49 bytes a key with the handles' 16.
		EXPECT_LT(alone, key_count * 33);
	}

	// A split that cannot allocate (its first, second or third allocation fails) throws and
	// changes nothing: every key stays found, none is added, nothing leaks, and the next
	// insert, with memory again, succeeds.
	TEST(EditorIDTable, ASplitThatCannotAllocateChangesNothing)
	{
		Entries entries(20000);
		for (std::size_t allowed = 0; allowed < 3; ++allowed) {
			WatchedTable table;
			std::size_t next = 0;
			std::size_t failed = 0;
			// Up to the insert that needs a split with a directory twice as deep.
			while (next < entries.size()) {
				const unsigned depth = table.key_depth();
				const std::size_t blocks = table.key_blocks();
				const std::size_t bytes = Heap::get().live_bytes();
				Heap::get().fail_after(allowed);
				bool threw = false;
				try {
					table.insert(key_of(next), stored_for(entries, next));
				} catch (const std::bad_alloc&) {
					threw = true;
				}
				Heap::get().fail_after(SIZE_MAX);
				if (!threw) {
					++next;
					continue;
				}
				++failed;
				EXPECT_EQ(table.size(), next);
				EXPECT_EQ(table.key_blocks(), blocks);
				EXPECT_EQ(table.key_depth(), depth);
				EXPECT_EQ(Heap::get().live_bytes(), bytes) << "a failed split leaked";
				EXPECT_FALSE(table.contains(key_of(next)));
				for (std::size_t i = 0; i < next; ++i) {
					const Fixes::HostStringEntry* entry = nullptr;
					ASSERT_TRUE(table.find(key_of(i), entry) && entry == stored_for(entries, i)) << i;
				}
				table.insert(key_of(next), stored_for(entries, next));
				++next;
				if (table.key_depth() > depth) {
					break;
				}
			}
			EXPECT_GT(table.key_depth(), Fixes::IndexDetail::first_depth) << allowed;
			EXPECT_GT(failed, 0u) << allowed;
		}
	}
}

namespace
{
	// Keys whose hashes share their top 20 bits: all in one finest directory cell, as
	// FormIDs chosen to collide would be.
	std::vector<std::uint32_t> keys_of_one_cell(std::size_t count)
	{
		std::vector<std::uint32_t> keys;
		const std::uint64_t cell = Fixes::IndexDetail::spread(12345) >> (64 - Fixes::IndexDetail::max_depth);
		for (std::uint64_t key = 0; key <= 0xFFFFFFFFu && keys.size() < count; ++key) {
			if (Fixes::IndexDetail::spread(static_cast<std::uint32_t>(key)) >> (64 - Fixes::IndexDetail::max_depth) == cell) {
				keys.push_back(static_cast<std::uint32_t>(key));
			}
		}
		return keys;
	}

	// The splits go on while one new block takes every key, down to a block of one finest
	// cell, which then uses every slot but one; a store past that is refused whole. With
	// the shipped blocks a finest cell can hardly be filled (it has about as many 32-bit
	// keys as a block has slots), so this table has blocks of 512 key slots.
	TEST(EditorIDTable, KeysOfOneCellFillItsBlockToTheLastSlotButOneAndTheNextIsRefused)
	{
		using SmallTable = Fixes::EditorIDTable<vh::test::WatchedAllocator<std::byte>, TestWatch, 512, 1024>;
		constexpr std::size_t slots = SmallTable::key_block_slots;
		const std::vector<std::uint32_t> keys = keys_of_one_cell(slots);
		ASSERT_EQ(keys.size(), slots);
		Entries entries(slots);
		SmallTable table;
		for (std::size_t i = 0; i + 1 < slots; ++i) {
			ASSERT_NO_THROW(table.insert(keys[i], &entries[i])) << i;
		}
		EXPECT_EQ(table.key_depth(), Fixes::IndexDetail::max_depth);
		const std::size_t bytes = Heap::get().live_bytes();
		EXPECT_THROW(table.insert(keys.back(), &entries.back()), std::bad_alloc);
		EXPECT_EQ(Heap::get().live_bytes(), bytes);
		EXPECT_EQ(table.size(), slots - 1);
		for (std::size_t i = 0; i + 1 < slots; ++i) {
			const Fixes::HostStringEntry* entry = nullptr;
			ASSERT_TRUE(table.find(keys[i], entry) && entry == &entries[i]) << i;
		}
		const Fixes::HostStringEntry* entry = nullptr;
		EXPECT_FALSE(table.find(keys.back(), entry));
	}
}

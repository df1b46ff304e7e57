// The editor-ID index under the C++ memory model: one writer grows it from empty to a
// million keys while readers look up all the time, and every answer is checked against
// what was stored; readers held inside a lookup while the writer grows the table, and
// threads that end holding a table, with every table's allocation and free watched.
// Built natively with ThreadSanitizer as well, which watches every access of the readers
// against the writer's, the freeing of replaced tables included.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixes/EditorIDTable.h"
#include "WatchedHeap.h"

namespace
{
	// A lookup stopped inside, between choosing its table and probing it, until released.
	class Hold
	{
	public:
		void wait_inside(const void* table)
		{
			std::unique_lock lock(_lock);
			_table = table;
			_inside = true;
			_changed.notify_all();
			_changed.wait(lock, [this] { return _released; });
		}

		// The table the held lookup is about to probe.
		const void* wait_until_inside()
		{
			std::unique_lock lock(_lock);
			_changed.wait(lock, [this] { return _inside; });
			return _table;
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
		const void* _table = nullptr;
		bool _inside = false;
		bool _released = false;
	};

	// The threads of the process, as the index sees them. A thread is numbered in the
	// order it first looks something up (from 1000 on) and counts as ended once it has
	// exited, unless a test gives it a number of its own: such a number counts as alive
	// from `start` until `end`, which a test may call while the thread still runs (as if it
	// had been ended where it stands), and `start` may give it to a new thread afterwards.
	struct TestThreads
	{
		static std::uint32_t current_thread() noexcept
		{
			if (given() != 0) {
				return given();
			}
			struct Numbered
			{
				std::uint32_t number;
				explicit Numbered(std::uint32_t n) : number(n) {}
				~Numbered() { end(number); }
			};
			static std::atomic<std::uint32_t> next{ 1000 };
			thread_local const Numbered numbered(next++);
			return numbered.number;
		}

		static bool thread_alive(std::uint32_t thread) noexcept
		{
			const std::lock_guard lock(state().lock);
			++state().asked;
			return state().ended.count(thread) == 0;
		}

		static void before_probe(const void* table) noexcept
		{
			if (hold() != nullptr) {
				Hold* const held = hold();
				hold() = nullptr;
				held->wait_inside(table);
			}
			if (probed() != nullptr) {
				probed()->push_back(table);
			}
		}

		// On the thread that gets the number.
		static void start(std::uint32_t number)
		{
			const std::lock_guard lock(state().lock);
			state().ended.erase(number);
			given() = number;
		}
		static void end(std::uint32_t number)
		{
			const std::lock_guard lock(state().lock);
			state().ended.insert(number);
		}
		static std::uint64_t times_asked()
		{
			const std::lock_guard lock(state().lock);
			return state().asked;
		}

		// The calling thread's next lookup stops inside, at `held`.
		static Hold*& hold()
		{
			thread_local Hold* held = nullptr;
			return held;
		}
		// While set, the calling thread's lookups note every table they probe here.
		static std::vector<const void*>*& probed()
		{
			thread_local std::vector<const void*>* tables = nullptr;
			return tables;
		}

	private:
		struct State
		{
			std::mutex lock;
			std::set<std::uint32_t> ended;
			std::uint64_t asked = 0;
		};
		static State& state()
		{
			static State shared;
			return shared;
		}
		static std::uint32_t& given()
		{
			thread_local std::uint32_t number = 0;
			return number;
		}
	};

	using Table = Fixes::EditorIDTable<TestThreads>;
	using WatchedTable = Fixes::EditorIDTable<TestThreads, vh::test::WatchedAllocator<std::byte>>;
	using vh::test::Heap;

	// Distinct keys over the whole 32-bit range (an odd multiplier is a bijection), 0 first.
	std::uint32_t key_of(std::size_t i)
	{
		return static_cast<std::uint32_t>(i * 2654435761u);
	}

	// Every 97th key is stored with a null entry, as for a handle the game left empty.
	const Fixes::HostStringEntry* stored_for(const std::vector<Fixes::HostStringEntry>& entries, std::size_t i)
	{
		return i % 97 == 0 ? nullptr : &entries[i];
	}

	TEST(EditorIDTable, AnswersNothingUntilAKeyIsStoredAndThenAlwaysItsEntry)
	{
		Table table;
		const Fixes::HostStringEntry* entry = nullptr;
		for (const std::uint32_t key : { 0u, 1u, 0xFF000000u, 0xFFFFFFFFu }) {
			EXPECT_FALSE(table.find(key, entry)) << key;
			EXPECT_FALSE(table.contains(key)) << key;
		}
		std::vector<Fixes::HostStringEntry> entries(3);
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

	// One writer grows `table` from empty to `key_count` keys while `reader_count` readers
	// look up all the time, mostly at the writer's edge, and check every answer.
	void grow_while_readers_check(Table& table, std::size_t key_count, int reader_count)
	{
		std::vector<Fixes::HostStringEntry> entries(key_count);
		std::atomic<std::size_t> inserted{ 0 };
		std::atomic<bool> done{ false };
		std::atomic<std::uint64_t> wrong{ 0 };
		std::atomic<std::uint64_t> answered{ 0 };

		std::vector<std::thread> readers;
		for (int r = 0; r < reader_count; ++r) {
			readers.emplace_back([&, r] {
				std::minstd_rand random(static_cast<unsigned>(r + 1));
				std::uint64_t count = 0;
				auto look_up = [&] {
					const std::size_t known = inserted.load(std::memory_order_acquire);
					const std::size_t span = std::min<std::size_t>(known + 64, key_count + 1000);
					const std::size_t i = r % 2 == 0 ? random() % span : (known + random() % 64);
					const Fixes::HostStringEntry* entry = nullptr;
					const bool found = table.find(key_of(i), entry);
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
				};
				while (!done.load(std::memory_order_acquire)) {
					look_up();
				}
				// One more after the last insert, so that this reader holds no replaced table.
				look_up();
				answered += count;
			});
		}

		for (std::size_t i = 0; i < key_count; ++i) {
			table.insert(key_of(i), stored_for(entries, i));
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
			ASSERT_TRUE(table.find(key_of(i), entry)) << i;
			ASSERT_EQ(entry, stored_for(entries, i)) << i;
		}
		const Fixes::HostStringEntry* entry = nullptr;
		EXPECT_FALSE(table.find(key_of(key_count), entry));

		// With every reader gone from the replaced tables, the next insert frees them all.
		const std::size_t capacity = table.capacity();
		table.insert(key_of(key_count), nullptr);
		ASSERT_EQ(table.capacity(), capacity) << "that insert grew the table: choose another count";
		EXPECT_EQ(table.tables_retiring(), 0u);
	}

	TEST(EditorIDTable, ReadersCheckEveryAnswerWhileOneWriterGrowsItToAMillionKeys)
	{
		Table table;
		grow_while_readers_check(table, 1000000, 12);
	}

	// Threads that read once and end keep their reader slots (no other thread gets their
	// numbers here), until every slot is taken.
	template <class Index>
	void take_every_reader_slot(Index& table)
	{
		for (std::size_t t = 0; t < Index::reader_slot_count; ++t) {
			std::thread([&] {
				const Fixes::HostStringEntry* entry = nullptr;
				EXPECT_FALSE(table.find(1, entry));
			}).join();
		}
	}

	TEST(EditorIDTable, ReadersBeyondTheLastReaderSlotAreStillSafe)
	{
		Table table;
		take_every_reader_slot(table);
		grow_while_readers_check(table, 100000, 6);
	}

	// Inserts keys [from, to) into `table`.
	void insert_keys(WatchedTable& table, const std::vector<Fixes::HostStringEntry>& entries, std::size_t from, std::size_t to)
	{
		for (std::size_t i = from; i < to; ++i) {
			table.insert(key_of(i), stored_for(entries, i));
		}
	}

	// A thread whose first lookup of `key_of(index)` stops inside at `hold`; once released
	// it checks the answer, then waits for `again` to look up once more (which moves it to
	// the current table), and ends.
	struct HeldReader
	{
		Hold hold;
		std::mutex lock;
		std::condition_variable changed;
		bool again = false;
		bool first_done = false;
		bool first_right = false;
		bool looked_again = false;
		std::thread thread;

		HeldReader(const WatchedTable& table, const std::vector<Fixes::HostStringEntry>& entries, std::size_t index,
			std::uint32_t number = 0)
		{
			thread = std::thread([this, &table, &entries, index, number] {
				if (number != 0) {
					TestThreads::start(number);
				}
				const Fixes::HostStringEntry* entry = nullptr;
				TestThreads::hold() = &hold;
				const bool found = table.find(key_of(index), entry);
				std::unique_lock guard(lock);
				first_right = found && entry == stored_for(entries, index);
				first_done = true;
				changed.notify_all();
				changed.wait(guard, [this] { return again; });
				looked_again = table.find(key_of(index), entry) && entry == stored_for(entries, index);
				changed.notify_all();
			});
		}
		~HeldReader()
		{
			if (thread.joinable()) {
				hold.release();
				look_again();
			}
		}
		void look_again()
		{
			{
				const std::lock_guard guard(lock);
				again = true;
				changed.notify_all();
			}
			thread.join();
		}
	};

	// One reader stops inside a lookup of the first table that growth will replace; the
	// writer grows the table through many sizes while another reader looks up all the
	// time. The held table must outlive every growth, and its probe must still answer.
	void held_reader_keeps_its_table(bool every_slot_taken)
	{
		WatchedTable table;
		if (every_slot_taken) {
			take_every_reader_slot(table);
		}
		constexpr std::size_t key_count = 20000;
		std::vector<Fixes::HostStringEntry> entries(key_count + 1);
		insert_keys(table, entries, 0, 8);

		HeldReader held(table, entries, 3);
		const void* held_table = held.hold.wait_until_inside();
		ASSERT_TRUE(Heap::get().is_live(held_table));
		const std::size_t frees_before = Heap::get().free_count();

		std::atomic<std::size_t> inserted{ 8 };
		std::atomic<bool> stop{ false };
		std::atomic<std::uint64_t> wrong{ 0 };
		std::atomic<std::uint64_t> answered{ 0 };
		std::thread other([&] {
			std::minstd_rand random(7);
			auto look_up = [&] {
				const std::size_t known = inserted.load(std::memory_order_acquire);
				const std::size_t i = random() % known;
				const Fixes::HostStringEntry* entry = nullptr;
				if (!table.find(key_of(i), entry) || entry != stored_for(entries, i)) {
					++wrong;
				}
				++answered;
			};
			while (!stop.load(std::memory_order_acquire)) {
				look_up();
			}
			look_up();
		});
		const std::size_t first_capacity = table.capacity();
		for (std::size_t i = 8; i < key_count; ++i) {
			table.insert(key_of(i), stored_for(entries, i));
			inserted.store(i + 1, std::memory_order_release);
		}
		stop.store(true, std::memory_order_release);
		other.join();
		EXPECT_EQ(wrong.load(), 0u);
		EXPECT_GT(answered.load(), 0u);
		ASSERT_GT(table.capacity(), first_capacity * 100);

		// The other reader has moved on (and ended); only the held reader holds a table.
		const std::size_t capacity = table.capacity();
		table.insert(key_of(key_count), nullptr);
		ASSERT_EQ(table.capacity(), capacity);
		EXPECT_EQ(Heap::get().frees_of(held_table, frees_before), 0u) << "the held reader's table was freed";
		if (every_slot_taken) {
			// Readers on the shared count hold every table retired while one is inside.
			EXPECT_GE(table.tables_retiring(), 1u);
		} else {
			EXPECT_EQ(table.tables_retiring(), 1u);
			EXPECT_GT(Heap::get().free_count(), frees_before) << "tables the other reader left were not freed";
		}

		// Released, the held lookup probes its old table, which still answers right.
		held.hold.release();
		{
			std::unique_lock guard(held.lock);
			held.changed.wait(guard, [&] { return held.first_done; });
		}
		EXPECT_TRUE(held.first_right);
		if (!every_slot_taken) {
			// Idle, the reader still names its table: kept until it looks up again.
			table.insert(key_of(key_count + 1), nullptr);
			ASSERT_EQ(table.capacity(), capacity);
			EXPECT_EQ(Heap::get().frees_of(held_table, frees_before), 0u);
			EXPECT_EQ(table.tables_retiring(), 1u);
		}
		held.look_again();
		EXPECT_TRUE(held.looked_again);
		table.insert(key_of(key_count + 2), nullptr);
		ASSERT_EQ(table.capacity(), capacity);
		EXPECT_EQ(table.tables_retiring(), 0u);
		EXPECT_EQ(Heap::get().frees_of(held_table, frees_before), 1u);
	}

	TEST(EditorIDTable, AReaderInsideALookupKeepsItsTableThroughGrowthWhileOthersGoOn)
	{
		held_reader_keeps_its_table(false);
	}

	TEST(EditorIDTable, AReaderOnTheSharedCountInsideALookupKeepsItsTableThroughGrowth)
	{
		held_reader_keeps_its_table(true);
	}

	// Inserts new keys from `next` on until `block` is freed, at most `limit` of them;
	// true when it was.
	bool insert_until_freed(WatchedTable& table, const std::vector<Fixes::HostStringEntry>& entries, std::size_t& next,
		const void* block, std::size_t frees_before, std::size_t limit)
	{
		for (std::size_t n = 0; n < limit && Heap::get().frees_of(block, frees_before) == 0; ++n, ++next) {
			table.insert(key_of(next), stored_for(entries, next));
		}
		return Heap::get().frees_of(block, frees_before) != 0;
	}

	// A thread ended where it stood, inside a lookup, and another that ended after one, both
	// in the first table; a live reader is inside it too. The table stays while the live
	// reader is in it and goes at a later insert once only the ended ones name it.
	TEST(EditorIDTable, ATableHeldOnlyByEndedThreadsIsFreedAtALaterInsert)
	{
		WatchedTable table;
		constexpr std::size_t key_count = 5000;
		std::vector<Fixes::HostStringEntry> entries(key_count);
		insert_keys(table, entries, 0, 8);

		// Never released: it stands for a thread ended inside a lookup, and is left blocked
		// when the test ends (so the hold is never destroyed either).
		static Hold& never_released = *new Hold;
		std::thread([&] {
			TestThreads::start(7);
			TestThreads::hold() = &never_released;
			const Fixes::HostStringEntry* entry = nullptr;
			table.find(key_of(2), entry);
		}).detach();
		const void* first_table = never_released.wait_until_inside();
		TestThreads::end(7);

		std::thread([&] {
			TestThreads::start(8);
			const Fixes::HostStringEntry* entry = nullptr;
			EXPECT_TRUE(table.find(key_of(5), entry));
		}).join();
		TestThreads::end(8);

		HeldReader live(table, entries, 4, 11);
		ASSERT_EQ(live.hold.wait_until_inside(), first_table);
		const std::size_t frees_before = Heap::get().free_count();
		const std::uint64_t asked_before = TestThreads::times_asked();

		// Growth and more than a thousand inserts after it: the writer asks after the
		// holders' threads at several of them, and the live reader keeps the table.
		insert_keys(table, entries, 8, 2500);
		const std::size_t capacity = table.capacity();
		insert_keys(table, entries, 2500, 3600);
		ASSERT_EQ(table.capacity(), capacity);
		EXPECT_GT(TestThreads::times_asked(), asked_before);
		EXPECT_EQ(Heap::get().frees_of(first_table, frees_before), 0u);

		live.hold.release();
		live.look_again();
		EXPECT_TRUE(live.first_right);
		EXPECT_TRUE(live.looked_again);
		std::size_t next = 3600;
		EXPECT_TRUE(insert_until_freed(table, entries, next, first_table, frees_before, key_count - next))
			<< "a table only ended threads name was kept";
	}

	// A thread ends holding the first table, which is freed; a new thread gets its number
	// and with it the reader slot and the stale hazard. Its lookups probe only tables that
	// are allocated, and the writer counts it as alive when it is inside one.
	TEST(EditorIDTable, ANewThreadWithAnEndedThreadsNumberPublishesAndNeverReadsTheRetiredTable)
	{
		WatchedTable table;
		constexpr std::size_t key_count = 20000;
		std::vector<Fixes::HostStringEntry> entries(key_count);
		insert_keys(table, entries, 0, 8);

		const void* first_table = nullptr;
		std::thread([&] {
			TestThreads::start(9);
			std::vector<const void*> probed;
			TestThreads::probed() = &probed;
			const Fixes::HostStringEntry* entry = nullptr;
			EXPECT_TRUE(table.find(key_of(1), entry));
			TestThreads::probed() = nullptr;
			ASSERT_EQ(probed.size(), 1u);
			first_table = probed[0];
		}).join();
		TestThreads::end(9);
		ASSERT_TRUE(Heap::get().is_live(first_table));
		const std::size_t frees_before = Heap::get().free_count();

		std::size_t next = 8;
		ASSERT_TRUE(insert_until_freed(table, entries, next, first_table, frees_before, 4000));

		// The new thread 9 looks up every key stored so far, and is then held inside.
		std::vector<const void*> probed;
		std::atomic<std::uint64_t> wrong{ 0 };
		Hold hold;
		const std::size_t stored = next;
		std::thread reader([&] {
			TestThreads::start(9);
			TestThreads::probed() = &probed;
			for (std::size_t i = 0; i < stored; ++i) {
				const Fixes::HostStringEntry* entry = nullptr;
				if (!table.find(key_of(i), entry) || entry != stored_for(entries, i)) {
					++wrong;
				}
			}
			TestThreads::probed() = nullptr;
			TestThreads::hold() = &hold;
			const Fixes::HostStringEntry* entry = nullptr;
			if (!table.find(key_of(0), entry) || entry != stored_for(entries, 0)) {
				++wrong;
			}
		});
		const void* held_table = hold.wait_until_inside();
		EXPECT_EQ(wrong.load(), 0u);
		ASSERT_EQ(probed.size(), stored);
		for (const void* table_probed : probed) {
			ASSERT_TRUE(Heap::get().is_live(table_probed)) << "the new thread probed a freed table";
		}

		// Thread 9 was reported ended before; now it is inside a table that growth replaces.
		const std::size_t frees_held = Heap::get().free_count();
		const std::uint64_t asked_before = TestThreads::times_asked();
		const std::size_t capacity = table.capacity();
		insert_keys(table, entries, next, next + 3000);
		next += 3000;
		ASSERT_GT(table.capacity(), capacity);
		EXPECT_GT(TestThreads::times_asked(), asked_before);
		EXPECT_EQ(Heap::get().frees_of(held_table, frees_held), 0u) << "the table a new thread is in was freed";
		hold.release();
		reader.join();
		EXPECT_EQ(wrong.load(), 0u);
	}
}

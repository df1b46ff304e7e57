// The editor-ID index under the C++ memory model: one writer grows it from empty to a
// million keys while readers look up all the time, and every answer is checked against
// what was stored. Built natively with ThreadSanitizer as well, which watches every
// access of the readers against the writer's, the freeing of replaced tables included.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "Fixes/EditorIDTable.h"

namespace
{
	// Numbers threads in the order they first look something up.
	struct TestThreads
	{
		static std::uint32_t current_thread() noexcept
		{
			static std::atomic<std::uint32_t> next{ 0 };
			thread_local const std::uint32_t id = ++next;
			return id;
		}

		// The same barrier the plugin forces: taking write access away from a page that
		// this process wrote interrupts every processor running one of its threads.
		static void flush_write_buffers() noexcept
		{
#if defined(_WIN32)
			static void* const page = ::VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
			DWORD previous = 0;
			*static_cast<volatile char*>(page) = 1;
			::VirtualProtect(page, 1, PAGE_READONLY, &previous);
			::VirtualProtect(page, 1, PAGE_READWRITE, &previous);
#else
			static const long size = ::sysconf(_SC_PAGESIZE);
			static void* const page = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			*static_cast<volatile char*>(page) = 1;
			::mprotect(page, static_cast<std::size_t>(size), PROT_READ);
			::mprotect(page, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE);
#endif
		}
	};

	using Table = Fixes::EditorIDTable<TestThreads>;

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
				while (!done.load(std::memory_order_acquire)) {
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
				}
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

		// With no reader left inside, the next insert frees every table that growth replaced.
		table.insert(key_of(key_count), nullptr);
		EXPECT_EQ(table.tables_retiring(), 0u);
	}

	TEST(EditorIDTable, ReadersCheckEveryAnswerWhileOneWriterGrowsItToAMillionKeys)
	{
		Table table;
		grow_while_readers_check(table, 1000000, 12);
	}

	TEST(EditorIDTable, ReadersBeyondTheLastReaderSlotAreStillSafe)
	{
		Table table;
		// Threads that read once and end keep their slots (no other thread gets their
		// numbers here), until every slot is taken.
		for (std::size_t t = 0; t < Table::reader_slot_count; ++t) {
			std::thread([&] {
				const Fixes::HostStringEntry* entry = nullptr;
				EXPECT_FALSE(table.find(1, entry));
			}).join();
		}
		grow_while_readers_check(table, 100000, 6);
	}
}

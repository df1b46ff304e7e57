// The plugin's view of the process's threads (`Fixes::ProcessThreads`), with real threads
// under this system: which thread numbers belong to live threads, and the editor-ID index
// built on it letting go of a table that only an ended thread held, while it keeps one
// that a live, idle thread holds.

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "Fixes/EditorIDCache.h"
#include "WatchedHeap.h"

namespace
{
	using Fixes::ProcessThreads;
	using Index = Fixes::EditorIDTable<ProcessThreads, vh::test::WatchedAllocator<std::byte>>;
	using vh::test::Heap;

	// A thread that runs `work` and then waits for `finish` (unless `finish` is null). Its
	// handle stays open until this object goes, so its ID goes to no other thread
	// meanwhile, also after it has ended.
	class Thread
	{
	public:
		Thread(std::function<void()> work, HANDLE finish) : _work(std::move(work)), _finish(finish)
		{
			_worked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
			_handle = ::CreateThread(nullptr, 0, &Thread::entry, this, 0, &_id);
			::WaitForSingleObject(_worked, INFINITE);
		}
		~Thread()
		{
			::WaitForSingleObject(_handle, INFINITE);
			::CloseHandle(_handle);
			::CloseHandle(_worked);
		}
		Thread(const Thread&) = delete;
		Thread& operator=(const Thread&) = delete;

		std::uint32_t id() const { return _id; }
		void wait_until_ended() const { ::WaitForSingleObject(_handle, INFINITE); }

	private:
		static DWORD WINAPI entry(void* context)
		{
			auto& thread = *static_cast<Thread*>(context);
			thread._work();
			::SetEvent(thread._worked);
			if (thread._finish != nullptr) {
				::WaitForSingleObject(thread._finish, INFINITE);
			}
			return 0;
		}

		std::function<void()> _work;
		HANDLE _finish;
		HANDLE _worked = nullptr;
		HANDLE _handle = nullptr;
		DWORD _id = 0;
	};
}

TEST(CacheProcessThreads, TellsLiveThreadsOfThisProcessFromEndedOnes)
{
	EXPECT_EQ(ProcessThreads::current_thread(), ::GetCurrentThreadId());
	EXPECT_TRUE(ProcessThreads::thread_alive(ProcessThreads::current_thread()));
	EXPECT_FALSE(ProcessThreads::thread_alive(0));

	const HANDLE finish = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
	{
		Thread waiting([] {}, finish);
		EXPECT_TRUE(ProcessThreads::thread_alive(waiting.id()));
		::SetEvent(finish);
		waiting.wait_until_ended();
		// Ended, with its handle still open: the ID is still reserved for it.
		EXPECT_FALSE(ProcessThreads::thread_alive(waiting.id()));
	}
	::CloseHandle(finish);
}

TEST(CacheProcessThreads, TheIndexLetsGoOfATableOnlyAnEndedThreadHoldsAndKeepsOneALiveThreadHolds)
{
	Index index;
	std::vector<Fixes::HostStringEntry> entries(20000);
	std::size_t next = 0;
	for (; next < 8; ++next) {
		index.insert(static_cast<std::uint32_t>(next), &entries[next]);
	}
	auto look_up = [&index, &entries] {
		const Fixes::HostStringEntry* entry = nullptr;
		EXPECT_TRUE(index.find(3, entry));
		EXPECT_EQ(entry, &entries[3]);
	};

	// One thread looks up and ends; another looks up in the same table and stays, idle.
	const HANDLE finish = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
	Thread ended(look_up, nullptr);
	ended.wait_until_ended();
	Thread idle(look_up, finish);
	const std::size_t frees_before = Heap::get().free_count();

	// The first growth replaces the table both looked up in; the writer asks after both
	// threads at inserts after it. The idle thread keeps the table.
	const std::size_t first_capacity = index.capacity();
	for (; index.capacity() == first_capacity; ++next) {
		index.insert(static_cast<std::uint32_t>(next), &entries[next]);
	}
	for (const std::size_t until = next + 1000; next < until; ++next) {
		index.insert(static_cast<std::uint32_t>(next), &entries[next]);
	}
	EXPECT_EQ(index.tables_retiring(), 1u);

	// Once the idle thread has ended too, a later insert frees the table.
	::SetEvent(finish);
	idle.wait_until_ended();
	for (const std::size_t until = next + 5000; next < until && index.tables_retiring() != 0; ++next) {
		index.insert(static_cast<std::uint32_t>(next), &entries[next]);
	}
	EXPECT_EQ(index.tables_retiring(), 0u);
	EXPECT_GT(Heap::get().free_count(), frees_before);
	::CloseHandle(finish);
}

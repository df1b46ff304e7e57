/*
 * Checks from inside a callback that the process's other threads really are suspended. Each call
 * first walks the threads, then counts either as a write or as a try that found a thread inside.
 * The results gather in atomics over the object's whole life.
 */
#include "ThreadWatch.h"

#include <windows.h>

extern "C" __declspec(dllimport) LONG NTAPI NtGetNextThread(HANDLE process, HANDLE thread, ACCESS_MASK access,
	ULONG attributes, ULONG flags, PHANDLE next);

namespace vh::test
{
	ThreadWatch::ThreadWatch() = default;

	void ThreadWatch::observe(void* context, std::int32_t writing, std::uint64_t stopped, std::uint64_t listings,
		std::int32_t attempt) noexcept
	{
		auto& watch = *static_cast<ThreadWatch*>(context);
		watch.look();
		if (listings > watch._most_listings.load()) {
			watch._most_listings.store(listings);
		}
		if (writing == 0) {
			++watch._insides;
			if (watch._inside_action != nullptr) {
				watch._inside_action(watch._inside_context, attempt);
			}
			return;
		}
		++watch._writes;
		watch._stopped.store(stopped);
		watch._listings.store(listings);
	}

	void ThreadWatch::look() noexcept
	{
		const DWORD self = ::GetCurrentThreadId();
		int others = 0;
		HANDLE thread = nullptr;
		for (;;) {
			HANDLE next = nullptr;
			const LONG status = ::NtGetNextThread(::GetCurrentProcess(), thread,
				THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next);
			// The walk needs the previous handle to find the next thread, so it is closed only
			// after the call, also on the pass that ends the loop.
			if (thread != nullptr) {
				::CloseHandle(thread);
			}
			if (status < 0) {
				break;
			}
			thread = next;
			// Suspending the calling thread would stop the walk here for good.
			if (::GetThreadId(thread) == self) {
				continue;
			}
			// The count before this suspension: 0 is a thread that was running.
			const DWORD previous = ::SuspendThread(thread);
			if (previous == static_cast<DWORD>(-1)) {
				continue;   // it has ended
			}
			::ResumeThread(thread);
			++others;
			if (previous == 0) {
				++_running;
			}
		}
		if (others > _most_others.load()) {
			_most_others.store(others);
		}
	}
}

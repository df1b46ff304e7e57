/*
 * Replaces bytes of code that other threads may be running. `write_code` asks `code_store` which
 * method suits the address and length: a single atomic store, a compare-exchange on the
 * surrounding 8 or 16 bytes, or a plain copy with the process's other threads suspended. For the
 * copy, `StoppedThreads` first opens the threads, then suspends them, backing off when one stands
 * inside the guarded range. The instruction cache is flushed after the write and before suspended
 * threads resume.
 */
#include "REL/CodeWrite.h"

#include <atomic>
#include <cstring>

#include <windows.h>
#include <tlhelp32.h>

#include "REL/PatchMath.h"

namespace REL::Impl
{
	namespace
	{
		template <class T>
		void store_whole(std::uintptr_t address, const void* bytes) noexcept
		{
			// `bytes` may have any alignment, hence the copy into a local; `address` must be
			// aligned for T, as `atomic_ref` requires.
			T value;
			std::memcpy(&value, bytes, sizeof(value));
			std::atomic_ref(*reinterpret_cast<T*>(address)).store(value, std::memory_order_release);
		}

		// Rewrites the aligned 8 bytes at `block`, the changed bytes put in at `offset`.
		void exchange8(std::uintptr_t block, std::size_t offset, const void* bytes, std::size_t count) noexcept
		{
			std::atomic_ref word(*reinterpret_cast<std::uint64_t*>(block));
			std::uint64_t expected = word.load(std::memory_order_relaxed);
			// For an address ending in 3 and a count of 4, bytes 3 to 6 of the block change and
			// the other four keep the value just read. If a neighbour changes meanwhile, the
			// exchange fails, `expected` takes the new contents and the patch is laid over those.
			for (;;) {
				std::uint64_t desired = expected;
				std::memcpy(reinterpret_cast<std::uint8_t*>(&desired) + offset, bytes, count);
				if (word.compare_exchange_weak(expected, desired, std::memory_order_seq_cst, std::memory_order_relaxed)) {
					return;
				}
			}
		}

		// lock cmpxchg16b: compares rdx:rax with the 16 bytes at `block`; if equal stores
		// rcx:rbx there, else loads them into rdx:rax.
		bool compare_exchange16(std::uint64_t* block, std::uint64_t expected[2], const std::uint64_t desired[2]) noexcept
		{
#if defined(_MSC_VER) && !defined(__clang__)
			// The intrinsic takes the high half before the low one, and on failure writes the
			// block's current contents to `expected`.
			return _InterlockedCompareExchange128(reinterpret_cast<volatile long long*>(block), static_cast<long long>(desired[1]),
					   static_cast<long long>(desired[0]), reinterpret_cast<long long*>(expected)) != 0;
#else
			// The 16 bytes as one memory operand, without the non-standard 128-bit integer.
			struct alignas(16) Sixteen
			{
				std::uint64_t words[2];
			};
			bool equal;
			// The zero flag reports success. `expected` is bound as input and output, so a failed
			// exchange leaves the current contents there for the next round.
			asm volatile("lock cmpxchg16b %1"
						 : "=@ccz"(equal), "+m"(*reinterpret_cast<volatile Sixteen*>(block)), "+a"(expected[0]),
						 "+d"(expected[1])
						 : "b"(desired[0]), "c"(desired[1])
						 : "memory");
			return equal;
#endif
		}

		void exchange16(std::uintptr_t block, std::size_t offset, const void* bytes, std::size_t count) noexcept
		{
			auto* words = reinterpret_cast<std::uint64_t*>(block);
			// A first guess; a torn one only costs a second round.
			std::uint64_t expected[2] = { std::atomic_ref(words[0]).load(std::memory_order_relaxed),
				std::atomic_ref(words[1]).load(std::memory_order_relaxed) };
			for (;;) {
				std::uint64_t desired[2] = { expected[0], expected[1] };
				std::memcpy(reinterpret_cast<std::uint8_t*>(desired) + offset, bytes, count);
				if (compare_exchange16(words, expected, desired)) {
					return;
				}
			}
		}

		const CodeRange* range_holding(std::span<const CodeRange> ranges, std::uintptr_t address) noexcept
		{
			for (const auto& range : ranges) {
				// Testing the lower bound first keeps the subtraction from wrapping. The end is
				// exclusive: a range at 0x1000 of size 5 holds 0x1004 but not 0x1005.
				if (address >= range.address && address - range.address < range.size) {
					return &range;
				}
			}
			return nullptr;
		}

		bool has_ended(HANDLE thread) noexcept
		{
			return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
		}

		// A thread that stands inside the bytes is given this many chances to move on.
		constexpr int stop_tries = 20;
	}

	void write_code_bytes(std::uintptr_t address, const void* bytes, std::size_t count) noexcept
	{
		switch (code_store(address, count)) {
		case CodeStore::aligned_store:
			switch (count) {
			case 1:
				return store_whole<std::uint8_t>(address, bytes);
			case 2:
				return store_whole<std::uint16_t>(address, bytes);
			case 4:
				return store_whole<std::uint32_t>(address, bytes);
			default:
				return store_whole<std::uint64_t>(address, bytes);
			}
		case CodeStore::exchange8:
			return exchange8(block_of(address, 8), address % 8, bytes, count);
		case CodeStore::exchange16:
			return exchange16(block_of(address, 16), address % 16, bytes, count);
		// This copy is not atomic, so the caller must have stopped the other threads beforehand.
		case CodeStore::threads_stopped:
			std::memcpy(reinterpret_cast<void*>(address), bytes, count);
			return;
		}
	}

	StoppedThreads::StoppedThreads()
	{
		HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
		if (snapshot == INVALID_HANDLE_VALUE) {
			_listing_failed = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_list,
				.error = static_cast<std::uint32_t>(::GetLastError()) };
			return;
		}
		const DWORD process = ::GetCurrentProcessId();
		const DWORD self = ::GetCurrentThreadId();
		THREADENTRY32 entry{};
		entry.dwSize = sizeof(entry);
		for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
			// The snapshot lists threads of the whole system. The calling thread is left out
			// because suspending itself would leave nobody to resume it.
			if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) {
				continue;
			}
			HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
				FALSE, entry.th32ThreadID);
			if (thread == nullptr) {
				// A thread that ended since the snapshot runs nothing any more.
				if (::GetLastError() == ERROR_INVALID_PARAMETER) {
					continue;
				}
				_listing_failed = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop,
					.thread = static_cast<std::uint32_t>(entry.th32ThreadID), .error = static_cast<std::uint32_t>(::GetLastError()) };
				break;
			}
			// The list grows here, while nothing is suspended yet: a suspended thread may hold the
			// heap lock, and allocating then could wait forever.
			_threads.push_back({ static_cast<std::uint32_t>(entry.th32ThreadID), thread, false });
		}
		::CloseHandle(snapshot);
	}

	StoppedThreads::~StoppedThreads()
	{
		// Resuming needs the handles, so it comes before they are closed.
		resume();
		for (const auto& thread : _threads) {
			::CloseHandle(thread.handle);
		}
	}

	std::optional<check::WriteRefusal> StoppedThreads::stop(std::span<const CodeRange> guarded) noexcept
	{
		if (_listing_failed) {
			return _listing_failed;
		}
		std::optional<check::WriteRefusal> refusal;
		// Just a thread inside the guarded bytes is worth another try; other refusals return at
		// once. `try_stop` has resumed everything before the sleep, which is what lets that thread
		// move on. After 20 tries the last refusal is returned.
		for (int attempt = 0; attempt < stop_tries; ++attempt) {
			refusal = try_stop(guarded);
			if (!refusal || refusal->reason != check::WriteRefusal::Reason::thread_inside) {
				return refusal;
			}
			// Running again, the thread leaves the bytes within a few instructions.
			::Sleep(attempt == 0 ? 0 : 1);
		}
		return refusal;
	}

	std::optional<check::WriteRefusal> StoppedThreads::try_stop(std::span<const CodeRange> guarded) noexcept
	{
		for (auto& thread : _threads) {
			if (::SuspendThread(thread.handle) == static_cast<DWORD>(-1)) {
				const DWORD error = ::GetLastError();
				if (has_ended(thread.handle)) {
					// Its `suspended` flag stays false, so `resume` passes it over.
					continue;
				}
				resume();
				return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop, .thread = thread.id,
					.error = static_cast<std::uint32_t>(error) };
			}
			// Set before the checks below, so that their `resume` call also releases this thread.
			thread.suspended = true;

			// SuspendThread only asks; the thread has stopped once its context can be read.
			alignas(16) CONTEXT context{};
			context.ContextFlags = CONTEXT_CONTROL;
			if (!::GetThreadContext(thread.handle, &context)) {
				const DWORD error = ::GetLastError();
				resume();
				return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop, .thread = thread.id,
					.error = static_cast<std::uint32_t>(error) };
			}
			// A thread resumed here after the write could continue in the middle of a new
			// instruction.
			if (const auto* range = range_holding(guarded, static_cast<std::uintptr_t>(context.Rip))) {
				resume();
				return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_inside, .at = range->address,
					.thread = thread.id };
			}
		}
		return std::nullopt;
	}

	void StoppedThreads::resume() noexcept
	{
		for (auto& thread : _threads) {
			if (thread.suspended) {
				::ResumeThread(thread.handle);
				// Clearing the flag lets `resume` run again, as it does in the destructor, without
				// a second ResumeThread for one suspension.
				thread.suspended = false;
			}
		}
	}

	std::optional<check::WriteRefusal> write_code(std::uintptr_t address, const void* bytes, std::size_t count,
		CodeRange guarded)
	{
		if (count == 0) {
			return std::nullopt;
		}
		// `guarded` plays no part on this path, as no thread is stopped.
		if (code_store(address, count) != CodeStore::threads_stopped) {
			write_code_bytes(address, bytes, count);
			::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(address), count);
			return std::nullopt;
		}
		StoppedThreads threads;
		// On refusal no byte has been written and no thread is left suspended.
		if (auto refusal = threads.stop({ &guarded, 1 })) {
			return refusal;
		}
		write_code_bytes(address, bytes, count);
		::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(address), count);
		threads.resume();
		return std::nullopt;
	}
}

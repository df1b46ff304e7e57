#include "REL/CodeWrite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <windows.h>

#include "REL/PatchMath.h"

// Steps through a process's threads one at a time: each call opens the thread after
// `thread` (the first one for none) with `access`, allocating nothing in the process.
extern "C" __declspec(dllimport) LONG NTAPI NtGetNextThread(HANDLE process, HANDLE thread, ACCESS_MASK access,
	ULONG attributes, ULONG flags, PHANDLE next);
extern "C" __declspec(dllimport) ULONG NTAPI RtlNtStatusToDosError(LONG status);
extern "C" __declspec(dllimport) LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* state, ULONG_PTR* cookie);
extern "C" __declspec(dllimport) LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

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

		// Inside: past the instruction's first byte, before its end. A thread about to run
		// the instruction fetches it anew when it resumes.
		const CodeRange* range_holding(std::span<const CodeRange> ranges, std::uintptr_t address) noexcept
		{
			for (const auto& range : ranges) {
				if (address > range.address && address - range.address < range.size) {
					return &range;
				}
			}
			return nullptr;
		}

		// A thread that has ended, or is ending: it has its exit code before its handle is
		// signalled, refuses to be suspended, and runs no more of the process's code.
		bool has_ended(HANDLE thread) noexcept
		{
			DWORD code = 0;
			return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 ||
				(::GetExitCodeThread(thread, &code) != FALSE && code != STILL_ACTIVE);
		}

		// A thread that stands inside the bytes is given this many chances to move on.
		constexpr int stop_tries = 20;
		// A process whose threads outgrow the room made for them gets this many larger rooms.
		constexpr int room_tries = 8;
		// Listings in one stop before it counts as a try: a suspended thread starts none,
		// but the system may add a worker to the process's thread pool.
		constexpr std::size_t listing_limit = 64;

		constexpr long status_no_more_entries = static_cast<long>(0x8000001A);
		constexpr DWORD thread_access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION |
			SYNCHRONIZE;

		std::atomic<StoppedObserver> stopped_observer{ nullptr };
		std::atomic<void*> stopped_observer_context{ nullptr };

		std::atomic<std::uint64_t> stand_still_stops{ 0 };
		std::atomic<std::uint64_t> stand_still_ticks{ 0 };

		std::int64_t now() noexcept
		{
			LARGE_INTEGER counter{};
			::QueryPerformanceCounter(&counter);
			return counter.QuadPart;
		}

		void notify(std::int32_t writing, std::size_t stopped, std::size_t listings, int attempt) noexcept
		{
			if (const auto observer = stopped_observer.load()) {
				observer(stopped_observer_context.load(), writing, stopped, listings, attempt);
			}
		}
	}

	namespace
	{
		// Reads a suspended thread's context on a thread of its own, so that a stop can give
		// up on a thread whose suspension does not take effect in time. Under Wine, a thread
		// made but not yet started when its creator was suspended never reaches its
		// suspension until the creator runs again, and GetThreadContext would wait for it
		// for good. Held by the stop and by the reader thread; the last to let go frees it.
		// How long the reader is given to start.
		constexpr DWORD reader_start_ms = 2000;

		struct ContextReader
		{
			HANDLE request = nullptr;
			HANDLE done = nullptr;
			HANDLE thread = nullptr;   // the reader
			DWORD id = 0;
			HMODULE module = nullptr;
			HANDLE target = nullptr;
			BOOL read = FALSE;
			DWORD error = 0;
			std::uintptr_t next_instruction = 0;
			std::atomic<bool> quit{ false };
			std::atomic<bool> owns_target{ false };   // the stop gave up on it and lent it the handle
			std::atomic<int> holders{ 2 };

			// Made while every thread runs; null when it cannot be.
			static ContextReader* make() noexcept
			{
				auto* reader = new (std::nothrow) ContextReader;
				if (reader == nullptr) {
					return nullptr;
				}
				reader->request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
				reader->done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
				// The reader runs this module's code: it holds the module until it ends, even
				// when a read it is stuck in returns after the module was let go.
				if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&run),
						&reader->module)) {
					reader->module = nullptr;
				}
				if (reader->request != nullptr && reader->done != nullptr && reader->module != nullptr) {
					reader->thread = ::CreateThread(nullptr, 64 * 1024, &run, reader, STACK_SIZE_PARAM_IS_A_RESERVATION,
						&reader->id);
				}
				if (reader->thread == nullptr) {
					if (reader->module != nullptr) {
						::FreeLibrary(reader->module);
					}
					reader->holders = 1;
					reader->let_go();
					return nullptr;
				}
				// Once it runs it is through the loader, whose lock the stop holds. A writer
				// that holds that lock itself gets no reader.
				if (::WaitForSingleObject(reader->done, reader_start_ms) != WAIT_OBJECT_0) {
					reader->dismiss();
					return nullptr;
				}
				return reader;
			}

			static DWORD WINAPI run(void* self)
			{
				auto* reader = static_cast<ContextReader*>(self);
				::SetEvent(reader->done);
				for (;;) {
					::WaitForSingleObject(reader->request, INFINITE);
					if (reader->quit.load()) {
						break;
					}
					alignas(16) CONTEXT context{};
					context.ContextFlags = CONTEXT_CONTROL;
					reader->read = ::GetThreadContext(reader->target, &context);
					reader->error = reader->read ? 0 : ::GetLastError();
					reader->next_instruction = static_cast<std::uintptr_t>(context.Rip);
					::SetEvent(reader->done);
				}
				if (reader->owns_target.load()) {
					::CloseHandle(reader->target);
				}
				const HMODULE module = reader->module;
				reader->let_go();
				::FreeLibraryAndExitThread(module, 0);
			}

			void let_go() noexcept
			{
				if (--holders != 0) {
					return;
				}
				for (HANDLE handle : { request, done, thread }) {
					if (handle != nullptr) {
						::CloseHandle(handle);
					}
				}
				delete this;
			}

			// Ends the reader, now or once a read it is stuck in returns; waits for it to end
			// for `wait_ms`.
			void dismiss(DWORD wait_ms = 0) noexcept
			{
				quit = true;
				::SetEvent(request);
				if (wait_ms != 0) {
					::WaitForSingleObject(thread, wait_ms);
				}
				let_go();
			}
		};

		// How long a thread that never ran yet is given to reach its suspension.
		constexpr DWORD start_wait_ms = 100;

		// A thread whose times cannot be read counts as one that never ran.
		bool never_ran(HANDLE thread) noexcept
		{
			FILETIME created{}, exited{}, kernel{}, user{};
			return ::GetThreadTimes(thread, &created, &exited, &kernel, &user) == FALSE ||
				(kernel.dwLowDateTime == 0 && kernel.dwHighDateTime == 0 && user.dwLowDateTime == 0 &&
					user.dwHighDateTime == 0);
		}

		// How long a thread held back for the reader is given to start once the others run.
		constexpr DWORD held_wait_ms = 5000;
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

	void flush_code(std::uintptr_t address, std::size_t count) noexcept
	{
		::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<const void*>(address), count);
	}

	StoppedThreads::StoppedThreads() = default;

	bool StoppedThreads::make_room(std::size_t threads) noexcept
	{
		try {
			_threads.reserve(threads);
			_unkept.reserve(threads);
			return true;
		} catch (...) {
			return false;
		}
	}

	void StoppedThreads::let_held_go() noexcept
	{
		if (_held == nullptr) {
			return;
		}
		auto* reader = static_cast<ContextReader*>(_reader);
		const bool read = reader != nullptr && ::WaitForSingleObject(reader->done, held_wait_ms) == WAIT_OBJECT_0;
		::ResumeThread(_held);
		if (read || reader == nullptr) {
			::CloseHandle(_held);
		} else {
			// Still reading: the reader closes the handle once its read returns.
			reader->owns_target = true;
			reader->dismiss();
			_reader = nullptr;
		}
		_held = nullptr;
	}

	StoppedThreads::~StoppedThreads()
	{
		resume();
		let_held_go();
		// The threads run again: the reader, waiting for a request, ends at once.
		if (_reader != nullptr) {
			static_cast<ContextReader*>(_reader)->dismiss(reader_start_ms);
		}
	}

	std::uint32_t StoppedThreads::reader_id() const noexcept
	{
		return _reader != nullptr ? static_cast<ContextReader*>(_reader)->id : 0;
	}

	bool StoppedThreads::known(std::uint32_t id) const noexcept
	{
		for (const auto& thread : _threads) {
			if (thread.id == id) {
				return true;
			}
		}
		return false;
	}

	StoppedThreads::Pass StoppedThreads::list(bool suspend_new, bool& found) noexcept
	{
		const DWORD self = ::GetCurrentThreadId();
		found = false;
		++_listings;
		HANDLE thread = nullptr;
		bool keep = false;   // `thread` is one of `_threads`
		for (;;) {
			HANDLE next = nullptr;
			const long status = ::NtGetNextThread(::GetCurrentProcess(), thread, thread_access, 0, 0, &next);
			if (thread != nullptr && !keep) {
				// While threads stand still, a handle not kept waits to be closed until they run.
				if (_stopped_at != 0 && _unkept.size() < _unkept.capacity()) {
					_unkept.push_back(thread);
				} else {
					::CloseHandle(thread);
				}
			}
			if (status == status_no_more_entries) {
				return Pass::stopped;
			}
			if (status < 0) {
				_refusal = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_list,
					.error = static_cast<std::uint32_t>(::RtlNtStatusToDosError(status)) };
				return Pass::refused;
			}
			thread = next;
			keep = false;
			const DWORD id = ::GetThreadId(thread);
			if (id == self || id == reader_id() || known(id)) {
				continue;
			}
			// While the threads run the room may grow; once one is stopped it may not.
			if (_threads.size() == _threads.capacity() && (suspend_new || !make_room(2 * _threads.size() + 32))) {
				::CloseHandle(thread);
				return Pass::no_room;
			}
			// Room was made before the first stop: this never allocates.
			// Whether it ever ran is asked while the threads run; one found later is taken as new.
			_threads.push_back({ .id = static_cast<std::uint32_t>(id), .handle = thread, .ran = !suspend_new && !never_ran(thread) });
			keep = true;
			found = true;
			if (suspend_new) {
				if (const auto pass = suspend(_threads.back()); pass != Pass::stopped) {
					return pass;
				}
			}
		}
	}

	StoppedThreads::Pass StoppedThreads::suspend(Thread& thread) noexcept
	{
		// A thread that never ran may not be started yet: its context is read by the
		// reader, for a while, and there is none yet.
		auto* reader = static_cast<ContextReader*>(_reader);
		if (!thread.ran && reader == nullptr && !_no_reader) {
			return Pass::need_reader;
		}
		if (::SuspendThread(thread.handle) == static_cast<DWORD>(-1)) {
			const DWORD error = ::GetLastError();
			if (has_ended(thread.handle)) {
				return Pass::stopped;
			}
			_refusal = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop, .thread = thread.id,
				.error = static_cast<std::uint32_t>(error) };
			return Pass::refused;
		}
		thread.suspended = true;
		// SuspendThread only asks; the thread has stopped once its context can be read.
		BOOL read = FALSE;
		DWORD error = 0;
		if (reader != nullptr && !thread.ran) {
			reader->target = thread.handle;
			::SetEvent(reader->request);
			if (::WaitForSingleObject(reader->done, start_wait_ms) != WAIT_OBJECT_0) {
				// Held back, suspended, while the others run again: its creator then starts it,
				// it reaches its suspension and the reader's read returns.
				thread.held = true;
				_refusal = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop, .thread = thread.id,
					.error = ERROR_TIMEOUT };
				return Pass::late;
			}
			read = reader->read;
			error = reader->error;
			thread.next_instruction = reader->next_instruction;
		} else {
			alignas(16) CONTEXT context{};
			context.ContextFlags = CONTEXT_CONTROL;
			read = ::GetThreadContext(thread.handle, &context);
			error = read ? 0 : ::GetLastError();
			thread.next_instruction = static_cast<std::uintptr_t>(context.Rip);
		}
		if (!read) {
			// A thread already on its way out when it was suspended ends all the same.
			if (has_ended(thread.handle)) {
				::ResumeThread(thread.handle);
				thread.suspended = false;
				return Pass::stopped;
			}
			_refusal = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_stop, .thread = thread.id,
				.error = static_cast<std::uint32_t>(error) };
			return Pass::refused;
		}
		return Pass::stopped;
	}

	StoppedThreads::Pass StoppedThreads::stop_all() noexcept
	{
		_listings = 0;
		const auto give_up = [this](Pass pass) {
			resume();
			return pass;
		};
		// The threads there are now, listed while they run: the stop itself is then little
		// more than their suspensions.
		bool found = false;
		if (const auto pass = list(false, found); pass != Pass::stopped) {
			return give_up(pass);
		}
		// Room for as many again as the game may start before they are all stopped.
		if (!make_room(2 * _threads.size() + 32)) {
			return give_up(Pass::no_room);
		}
		// A thread that has not run may not have started: the reader is made before any
		// thread stands still.
		if (_reader == nullptr && !_no_reader &&
			std::any_of(_threads.begin(), _threads.end(), [](const Thread& thread) { return !thread.ran; })) {
			return give_up(Pass::need_reader);
		}
		_stopped_at = now();
		for (auto& thread : _threads) {
			if (const auto pass = suspend(thread); pass != Pass::stopped) {
				return give_up(pass);
			}
		}
		// Then again until a listing finds no thread it has not suspended.
		do {
			if (_listings == listing_limit) {
				return give_up(Pass::unsettled);
			}
			if (const auto pass = list(true, found); pass != Pass::stopped) {
				return give_up(pass);
			}
		} while (found);
		// Last the reader, which waits for its next request: then every other thread stands.
		// Its context is read too, so that its suspension has taken effect before it is
		// resumed: under Wine a thread resumed before it stopped may miss the resumption.
		if (auto* reader = static_cast<ContextReader*>(_reader)) {
			if (::SuspendThread(reader->thread) != static_cast<DWORD>(-1)) {
				_reader_suspended = true;
				alignas(16) CONTEXT context{};
				context.ContextFlags = CONTEXT_CONTROL;
				::GetThreadContext(reader->thread, &context);
			}
		}
		return Pass::stopped;
	}

	std::optional<check::WriteRefusal> StoppedThreads::stop(std::span<const CodeRange> guarded,
		std::span<std::uint32_t> inside) noexcept
	{
		resume();
		int rooms = 0;
		for (int attempt = 0; attempt < stop_tries;) {
			// Held from before the first suspension to after the last resumption, so that no
			// stopped thread holds it: a thread that is starting or ending takes it, and one
			// stopped inside it would hold up every thread that starts or ends meanwhile,
			// those the listing must wait for too.
			_loader_locked = ::LdrLockLoaderLock(0, nullptr, &_loader_cookie) >= 0;
			switch (stop_all()) {
			case Pass::refused:
				return _refusal;
			case Pass::no_room:
				// Everything runs again, so the room may grow.
				if (++rooms == room_tries) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_list,
						.error = ERROR_NOT_ENOUGH_MEMORY };
				}
				if (!make_room(2 * _threads.capacity())) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_list,
						.error = ERROR_NOT_ENOUGH_MEMORY };
				}
				continue;
			case Pass::unsettled:
				if (++attempt == stop_tries) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_list, .error = ERROR_BUSY };
				}
				::Sleep(1);
				continue;
			case Pass::need_reader:
				// Made while the threads run and before the loader's lock is taken: it goes
				// through the loader as it starts.
				_reader = ContextReader::make();
				_no_reader = _reader == nullptr;
				continue;
			case Pass::late:
				// Running again, its creator starts it.
				let_held_go();
				if (++attempt == stop_tries) {
					return _refusal;
				}
				::Sleep(1);
				continue;
			case Pass::stopped:
				break;
			}

			bool any_inside = false;
			std::fill(inside.begin(), inside.end(), 0u);
			for (const auto& thread : _threads) {
				if (const auto* range = thread.suspended ? range_holding(guarded, thread.next_instruction) : nullptr) {
					inside[static_cast<std::size_t>(range - guarded.data())] = thread.id;
					any_inside = true;
				}
			}
			_attempt = attempt;
			if (!any_inside || attempt + 1 == stop_tries) {
				return std::nullopt;
			}
			notify(0, stopped(), _listings, attempt);
			++attempt;
			resume();
			// Running again, the thread leaves the bytes within a few instructions.
			::Sleep(attempt == 1 ? 0 : 1);
		}
		return std::nullopt;
	}

	void StoppedThreads::resume() noexcept
	{
		if (_reader_suspended) {
			::ResumeThread(static_cast<ContextReader*>(_reader)->thread);
			_reader_suspended = false;
		}
		for (const auto& thread : _threads) {
			if (thread.held) {
				_held = thread.handle;
			} else if (thread.suspended) {
				::ResumeThread(thread.handle);
			}
		}
		if (_stopped_at != 0) {
			stand_still_ticks += static_cast<std::uint64_t>(now() - _stopped_at);
			++stand_still_stops;
			_stopped_at = 0;
		}
		for (const auto& thread : _threads) {
			if (!thread.held) {
				::CloseHandle(thread.handle);
			}
		}
		_threads.clear();
		for (const HANDLE thread : _unkept) {
			::CloseHandle(thread);
		}
		_unkept.clear();
		if (_loader_locked) {
			::LdrUnlockLoaderLock(0, _loader_cookie);
			_loader_locked = false;
		}
	}

	void observe_stopped_threads(StoppedObserver observer, void* context) noexcept
	{
		stopped_observer_context.store(context);
		stopped_observer.store(observer);
	}

	StandStill stand_still() noexcept
	{
		return { stand_still_stops.load(), stand_still_ticks.load() };
	}

	void StoppedThreads::notify_writing() const noexcept
	{
		notify(1, stopped(), _listings, _attempt);
	}

	std::optional<check::WriteRefusal> write_code(std::uintptr_t address, const void* bytes, std::size_t count,
		CodeRange guarded)
	{
		if (count == 0) {
			return std::nullopt;
		}
		StoppedThreads threads;
		std::uint32_t inside = 0;
		if (auto refusal = threads.stop({ &guarded, 1 }, { &inside, 1 })) {
			return refusal;
		}
		if (inside != 0) {
			threads.resume();
			return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_inside, .at = guarded.address,
				.thread = inside };
		}
		threads.notify_writing();
		write_code_bytes(address, bytes, count);
		flush_code(address, count);
		threads.resume();
		return std::nullopt;
	}
}

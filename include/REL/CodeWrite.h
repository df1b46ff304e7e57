#pragma once
// Writing to code and tables that game threads may be running through at that very
// moment. A thread that fetches an instruction while it changes must find all of the old
// bytes or all of the new ones: a call whose displacement is half written jumps into
// nowhere. So every change goes out in one atomic store where one store can cover it
// (`REL::code_store` in PatchMath.h chooses it), and otherwise with every other thread of
// the process stopped, none of them inside the bytes.
//
//     REL::Impl::StoppedThreads threads;                 // lists and opens: may allocate
//     if (auto refusal = threads.stop(guarded)) { ... }  // nothing stopped, nothing written
//     REL::Impl::write_code_bytes(site + 1, bytes, 4);
//     threads.resume();
//
// While the threads are stopped one of them may hold the heap's lock or the loader's, so
// between `stop` and `resume` nothing may allocate, log or take a lock: gather every
// buffer first. The threads are those that exist when the list is taken; a thread the
// game starts in the microseconds before the write begins at its own entry point, not
// inside a patched instruction. Install threads only; the memory must already be
// writable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "REL/PatchCheck.h"

namespace REL::Impl
{
	// A range of bytes no thread may stand in while they change.
	struct CodeRange
	{
		std::uintptr_t address = 0;
		std::size_t size = 0;
	};

	// Writes `count` bytes at `address` with the store `code_store` chooses: one plain
	// store, or a locked 8- or 16-byte compare-exchange of the aligned block that holds
	// them (the block's other bytes are kept as they are). For `threads_stopped` it copies
	// the bytes, and the caller must have stopped every other thread.
	void write_code_bytes(std::uintptr_t address, const void* bytes, std::size_t count) noexcept;

	// Every other thread of the process, listed and opened on construction, stopped by
	// `stop` and running again at `resume` or destruction.
	class StoppedThreads
	{
	public:
		StoppedThreads();
		~StoppedThreads();
		StoppedThreads(const StoppedThreads&) = delete;
		StoppedThreads& operator=(const StoppedThreads&) = delete;

		// Suspends every listed thread and reads its context, which returns only once the
		// suspension has taken effect. Empty when all are stopped and none stands in
		// `guarded`. Otherwise every thread runs again and the refusal says why: a thread
		// that could not be suspended, or one that stood inside the bytes at each of a few
		// tries. Allocates nothing and takes no lock.
		std::optional<check::WriteRefusal> stop(std::span<const CodeRange> guarded) noexcept;

		void resume() noexcept;

	private:
		struct Thread
		{
			std::uint32_t id = 0;
			void* handle = nullptr;
			bool suspended = false;
		};

		std::optional<check::WriteRefusal> try_stop(std::span<const CodeRange> guarded) noexcept;

		std::vector<Thread> _threads;
		std::optional<check::WriteRefusal> _listing_failed;
	};

	// Writes `count` bytes at `address`, code that other threads may run: in one store
	// where one covers them, else with the other threads stopped outside `guarded` (the
	// whole instruction being changed). Empty when written; the refusal when the threads
	// could not be stopped, and then nothing was written.
	std::optional<check::WriteRefusal> write_code(std::uintptr_t address, const void* bytes, std::size_t count,
		CodeRange guarded);
}

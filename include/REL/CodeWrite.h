#pragma once
// Writing to code that game threads may be running through. The processor makers promise
// nothing to a thread that runs bytes another processor rewrites, atomic store or not: it
// may run a mix of old and new bytes, or fault. So code changes only while every other
// thread of the process is suspended and none of them stands inside an instruction that
// changes; the instruction cache is flushed for the bytes, and only then do the threads
// run again. A thread whose next instruction is the very one being changed is not inside
// it: it fetches that instruction anew when it resumes.
//
//     REL::Impl::StoppedThreads threads;                         // its buffers: may allocate
//     if (auto refusal = threads.stop(guarded, inside)) { ... }  // nothing stopped, nothing written
//     REL::Impl::write_code_bytes(site + 1, bytes, 4);            // where inside[i] == 0
//     REL::Impl::flush_code(site + 1, 4);
//     threads.resume();
//
// `stop` lists the process's threads while they run, suspends them, then lists them again
// and suspends each one it has not met, until a listing finds none: a suspended thread
// starts no other, so after that listing no other thread of the process runs, however
// many the game was starting meanwhile. It holds the loader's lock from before the first
// suspension to after the last resumption, so that no stopped thread holds it: threads
// take it as they start and end, and one stopped inside it would hold up the others that
// must be stopped too. A stopped thread may still hold the heap's lock or any other, so
// between `stop` and `resume` nothing may allocate, log or take a lock: the listing steps
// through the threads one handle at a time into room made beforehand, and the caller
// gathers every buffer first.
//
// Virtual-table slots are data that threads load, not instructions they fetch: they change
// in one aligned 8-byte store with every thread running (Relocation.h). Install threads
// only; the memory must already be writable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "REL/PatchCheck.h"

namespace REL::Impl
{
	// An instruction that changes. A thread stands inside it when its next instruction
	// pointer lies past the first byte and before the end.
	struct CodeRange
	{
		std::uintptr_t address = 0;
		std::size_t size = 0;
	};

	// Writes `count` bytes at `address` in the one store `code_store` chooses: a plain
	// store, or a locked 8- or 16-byte compare-exchange of the aligned block that holds
	// them (the block's other bytes kept as they are); a copy where no single store covers
	// them. A thread that somehow ran meanwhile would still see old or new bytes where one
	// store covers them. Code: only with every other thread stopped.
	void write_code_bytes(std::uintptr_t address, const void* bytes, std::size_t count) noexcept;

	// Drops what the processors may hold of the old bytes. Before the threads resume.
	void flush_code(std::uintptr_t address, std::size_t count) noexcept;

	// Every other thread of the process, stopped by `stop` and running again at `resume`
	// or destruction.
	class StoppedThreads
	{
	public:
		StoppedThreads();
		~StoppedThreads();
		StoppedThreads(const StoppedThreads&) = delete;
		StoppedThreads& operator=(const StoppedThreads&) = delete;

		// Suspends every other thread of the process, those started meanwhile too, and
		// reads the context of each, which returns only once its suspension has taken
		// effect. When a thread stands inside one of `guarded`, all run again and the stop
		// is tried anew, a few times; at the last try the threads stay stopped and
		// `inside[i]` (one entry per range) names a thread inside range i, or is 0.
		// Empty when every other thread is stopped. Otherwise none is, and the refusal
		// says why: the threads could not be listed, or one could not be suspended.
		// Allocates nothing, logs nothing and takes no lock while any thread is stopped.
		std::optional<check::WriteRefusal> stop(std::span<const CodeRange> guarded, std::span<std::uint32_t> inside) noexcept;

		void resume() noexcept;

		// Tells the observer, if any, that code bytes change now.
		void notify_writing() const noexcept;

		// The threads the stop suspended, and the listings it took to find them all (at
		// least two: one while they ran, and the last, which finds no thread that is not
		// stopped).
		std::size_t stopped() const noexcept
		{
			std::size_t count = 0;
			for (const auto& thread : _threads) {
				count += thread.suspended ? 1 : 0;
			}
			return count;
		}
		std::size_t listings() const noexcept { return _listings; }

	private:
		struct Thread
		{
			std::uint32_t id = 0;
			void* handle = nullptr;
			std::uintptr_t next_instruction = 0;
			bool suspended = false;   // false: it ended before it could be
			bool ran = false;         // it had run when it was listed: it has started
			bool held = false;        // kept suspended while the others run, for the reader
		};

		enum class Pass
		{
			stopped,      // every other thread is suspended
			no_room,      // more threads than room: everything runs again
			refused,      // `_refusal` says why; everything runs again
			unsettled,    // threads kept appearing: everything runs again
			late,         // a thread did not stop in time: everything runs again
			need_reader,  // a thread that never ran needs the reader: everything runs again
		};

		Pass stop_all() noexcept;
		// Lists the process's threads and adds those not yet in `_threads`, suspending
		// them when `suspend_new`; `found` says whether there were any.
		Pass list(bool suspend_new, bool& found) noexcept;
		Pass suspend(Thread& thread) noexcept;
		// Room for this many threads. Only while every thread runs.
		bool make_room(std::size_t threads) noexcept;
		std::uint32_t reader_id() const noexcept;
		// Lets the thread held back for the reader go, once its context is read.
		void let_held_go() noexcept;
		bool known(std::uint32_t id) const noexcept;

		std::vector<Thread> _threads;   // its room made before any stop
		std::vector<void*> _unkept;     // handles the listings opened again, closed once the threads run
		std::size_t _listings = 0;
		int _attempt = 0;
		bool _loader_locked = false;
		void* _reader = nullptr;   // reads the context of a thread that never ran, for a while
		bool _reader_suspended = false;
		bool _no_reader = false;   // none could be made: contexts are read straight away
		void* _held = nullptr;     // the thread held back for the reader
		std::int64_t _stopped_at = 0;   // performance counter at the first suspension, or 0
		std::uintptr_t _loader_cookie = 0;
		check::WriteRefusal _refusal;
	};

	// Called with every other thread stopped: `writing` 1 just before code bytes change, 0
	// when a try found a thread inside the bytes (they run again right after), with the
	// threads stopped, the listings it took and the try (from 0). Lets a test look at the
	// threads at that very moment; none in the game. Must not allocate or take a lock.
	using StoppedObserver = void (*)(void* context, std::int32_t writing, std::uint64_t stopped, std::uint64_t listings,
		std::int32_t attempt) noexcept;
	void observe_stopped_threads(StoppedObserver observer, void* context) noexcept;

	// How long the process's other threads have stood still for code writes: the stops
	// (every try counts) and the time from each one's first suspension to its last
	// resumption, in performance-counter ticks.
	struct StandStill
	{
		std::uint64_t stops = 0;
		std::uint64_t ticks = 0;
	};
	StandStill stand_still() noexcept;

	// Writes `count` bytes of code at `address`, every other thread stopped and none
	// inside `guarded` (the whole instruction that changes). Empty when written; the
	// refusal when the threads could not be stopped outside it, and then nothing was
	// written.
	std::optional<check::WriteRefusal> write_code(std::uintptr_t address, const void* bytes, std::size_t count,
		CodeRange guarded);
}

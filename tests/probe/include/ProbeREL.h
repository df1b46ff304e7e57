#pragma once
// What the probe build's relocation, trampoline and hook-store exports hand back to
// the tests (shared by both sides; plain data only).

#include <cstdint>

namespace probe
{
	struct TrampolineState
	{
		std::uintptr_t block;
		std::uint64_t capacity;
		std::uint64_t used;
	};

	// Signatures of the exports, by name.
	using IdAddress = std::uintptr_t(std::uint64_t id, std::int64_t displacement);
	// What the write primitives report: written, or why nothing was (the plugin's refusal
	// reasons, in their order).
	enum Refusal : std::int32_t
	{
		written = -1,
		page = 0,
		thread_list = 1,
		thread_stop = 2,
		thread_inside = 3,
	};

	// The slot swap and the rewrite put their report in `*refusal` when it is not null.
	using GuardedWrite = std::int32_t(std::uintptr_t destination, const void* source, std::uint64_t count);
	using SwapSlot = std::uintptr_t(std::uintptr_t table, std::uint64_t index, std::uintptr_t replacement, std::uintptr_t* forward,
		std::int32_t* refusal);
	using SwapSlotTyped = int (*(std::uintptr_t table, std::uint64_t index, int (*replacement)(), int (**forward)()))();
	using PatchRel32 = std::uintptr_t(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target, std::uintptr_t* forward,
		std::int32_t* refusal);

	// Runs `observer` at the moments every other thread is stopped for a code write:
	// `writing` 1 just before the bytes change, 0 after a try that found a thread inside
	// them. A null observer ends it.
	using StoppedObserver = void (*)(void* context, std::int32_t writing, std::uint64_t stopped, std::uint64_t listings,
		std::int32_t attempt) noexcept;
	using ObserveStoppedThreads = void(StoppedObserver observer, void* context);
	// How long the other threads have stood still for code writes: stops, and ticks of the
	// performance counter.
	using StandStill = void(std::uint64_t* stops, std::uint64_t* ticks);

	// A null trampoline means the default one.
	using NewTrampoline = void*(const char* name);
	using DeleteTrampoline = void(void* trampoline);
	using CreateTrampoline = void(void* trampoline, std::uint64_t size);
	using GetTrampolineState = void(const void* trampoline, TrampolineState* state);
	using MakeThunk = std::uintptr_t(void* trampoline, std::uintptr_t destination);
	// Writes the trampoline's usage line into `text` (NUL-terminated, cut to `size`).
	using TrampolineStats = void(const void* trampoline, char* text, std::uint64_t size);
	using AllocTrampoline = void*(std::uint64_t size, std::uintptr_t target);

	// A patch for a batch: a slot swap (kind 0) or a rel32 rewrite (kind 1), in the unit
	// of the form class `unit` (a unit's patches follow one another).
	struct BatchPatch
	{
		std::uint32_t kind;
		std::uint64_t unit;
		std::uint64_t id;
		std::int64_t place;            // slot index, or offset of the site in its function
		std::uint8_t opcode;
		std::uintptr_t address;        // table or site
		std::uintptr_t value;          // replacement or target
		std::uintptr_t* forward;       // may be null
	};

	// A made-up game image for a batch's checks: sections as {offset, size, characteristics}.
	struct BatchSection
	{
		std::uint32_t offset;
		std::uint32_t size;
		std::uint32_t characteristics;
	};
	struct BatchImage
	{
		std::uintptr_t base;
		std::uint32_t size;
		const BatchSection* sections;
		std::uint64_t section_count;
	};

	// Runs a batch named `feature` and returns the units it wrote. A null image checks
	// against the game module. A place keeps a forward pointer where one is given; each
	// batch takes its places afresh.
	using CommitBatch = std::uint64_t(const char* feature, const BatchPatch* patches, std::uint64_t count, const BatchImage* image);
	// The same in two steps, as the plugin has its lists of places before it installs:
	// `PrepareBatch` makes the feature's list once, `CommitPrepared` runs a batch on it
	// (as often as wanted), `FreeBatch` lets the list go.
	using PrepareBatch = void*(const char* feature, const BatchPatch* patches, std::uint64_t count);
	using CommitPrepared = std::uint64_t(const void* prepared, const BatchImage* image);
	using FreeBatch = void(void* prepared);

	// The plugin's logger level (and the level at which it flushes).
	using SetLogLevel = void(int level);

	// Fake hooks registered in the plugin's hook store. Each call of one of their
	// operations is appended to the event text: "install 3;post_init 7;".
	using AddHook = void(std::uint32_t id, std::uint32_t state, std::uint64_t trampoline_size);
	using AddNullHook = void(std::uint32_t id);
	using EnqueueHook = void(std::uint32_t id);
	using HookEvents = void(char* text, std::uint64_t size);
	using QueuedHooks = std::uint64_t();
}

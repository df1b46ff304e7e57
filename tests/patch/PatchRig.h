#pragma once
// Shared by the patch tests: the stand-in game code of Sites.S with its test-only
// Address Library IDs, the probe plugin loaded by a stand-in host with its relocation
// and trampoline exports bound, and memory whose protection cannot be changed.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "ProbeREL.h"

extern "C"
{
	int vh_patch_one();
	int vh_patch_two();
	int vh_patch_three();
	int vh_patch_four();
	int vh_patch_five();
	int vh_patch_site_backward();
	int vh_patch_site_forward();
	int vh_patch_site_thunk();
	int vh_patch_site_jump();
	int vh_patch_site_far();

	extern const std::uintptr_t vh_patch_table_ids[4];
	extern const std::uintptr_t vh_patch_table_chain[3];
	extern const std::uintptr_t vh_patch_table_race[2];
	extern const std::uintptr_t vh_patch_table_typed[2];
	extern const std::uintptr_t vh_patch_table_write[2];
}

namespace patch_test
{
	using Function = int (*)();

	// Test-only Address Library IDs, far from the game's own.
	inline constexpr std::uint64_t table_ids_id = 900001;
	inline constexpr std::uint64_t site_backward_id = 900011;
	inline constexpr std::uint64_t site_forward_id = 900012;

	// The call sites of Sites.S: function start + offset of the 5-byte instruction.
	inline constexpr std::uintptr_t call_offset = 4;

	template <class T>
	std::uintptr_t address_of(T* thing)
	{
		return reinterpret_cast<std::uintptr_t>(thing);
	}

	inline std::vector<std::uint8_t> bytes_at(std::uintptr_t address, std::size_t count)
	{
		std::vector<std::uint8_t> bytes(count);
		std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), count);
		return bytes;
	}

	inline std::int32_t displacement_at(std::uintptr_t site)
	{
		std::int32_t value = 0;
		std::memcpy(&value, reinterpret_cast<const void*>(site + 1), sizeof(value));
		return value;
	}

	inline std::vector<std::uint8_t> rel32(std::uint8_t opcode, std::uintptr_t site, std::uintptr_t target)
	{
		const auto value = static_cast<std::uint32_t>(target - site - 5);
		return { opcode, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
			static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24) };
	}

	// The first byte after this program's (the game's) .text section.
	std::uintptr_t text_end();

	std::uint64_t allocation_granularity();

	MEMORY_BASIC_INFORMATION query(std::uintptr_t address);

	inline vh::test::HostOptions probe_options(vh::test::TrampolinePool pool = vh::test::TrampolinePool::near_game)
	{
		vh::test::HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		options.trampoline_pool = pool;
		return options;
	}

	// The probe plugin's exports, bound once it is loaded.
	struct Probe
	{
		explicit Probe(HMODULE module);

		probe::IdAddress* id_address;
		probe::GuardedWrite* guarded_write;
		probe::SwapSlot* swap_slot_export;
		probe::SwapSlotTyped* swap_slot_typed;
		probe::PatchRel32* patch_rel32_export;
		probe::ObserveStoppedThreads* observe_stopped_threads;
		probe::CommitBatch* commit_batch;
		probe::NewTrampoline* new_trampoline;
		probe::DeleteTrampoline* delete_trampoline;
		probe::CreateTrampoline* create_trampoline;
		probe::GetTrampolineState* trampoline_state_of;
		probe::MakeThunk* make_thunk_in;
		probe::TrampolineStats* stats_of;
		probe::AllocTrampoline* alloc_trampoline;
		probe::SetLogLevel* set_log_level;
		probe::AddHook* add_hook;
		probe::AddNullHook* add_null_hook;
		probe::EnqueueHook* enqueue_hook;
		probe::HookEvents* hook_events_into;
		probe::QueuedHooks* queued_hooks;

		std::uintptr_t swap_slot(std::uintptr_t table, std::uint64_t index, std::uintptr_t replacement, std::uintptr_t* forward,
			std::int32_t* refusal = nullptr) const
		{
			return swap_slot_export(table, index, replacement, forward, refusal);
		}
		std::uintptr_t patch_rel32(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target, std::uintptr_t* forward,
			std::int32_t* refusal = nullptr) const
		{
			return patch_rel32_export(site, opcode, target, forward, refusal);
		}

		// The default trampoline.
		probe::TrampolineState trampoline() const;
		std::uintptr_t make_thunk(std::uintptr_t destination) const { return make_thunk_in(nullptr, destination); }
		std::string stats(const void* trampoline = nullptr) const;
		std::string hook_events() const;
	};

	// Unloads the plugin a host loaded, if it is still loaded: its statics (the default
	// trampoline, the start-up guards) go with it, and the next host starts afresh.
	// Under Wine a second load of a same-named DLL from another folder would otherwise
	// give back this one, still bound to the old host's interfaces.
	void unload_plugin(const vh::test::StandInHost& host);

	// A stand-in host with the probe plugin loaded through SFSEPlugin_Load, which sets
	// up the default trampoline of 56 bytes. The plugin is unloaded at the end.
	struct LoadedProbe
	{
		explicit LoadedProbe(vh::test::HostOptions options = probe_options());
		~LoadedProbe() { unload_plugin(host); }
		LoadedProbe(const LoadedProbe&) = delete;
		LoadedProbe& operator=(const LoadedProbe&) = delete;

		vh::test::StandInHost host;
		Probe probe;
	};

	// One page of a page-file mapping seen through two views: a writable one to fill it
	// and a read-only one whose protection Windows refuses to change.
	class ReadOnlyPage
	{
	public:
		ReadOnlyPage();
		~ReadOnlyPage();
		ReadOnlyPage(const ReadOnlyPage&) = delete;
		ReadOnlyPage& operator=(const ReadOnlyPage&) = delete;

		void fill(std::size_t offset, const void* bytes, std::size_t count);
		std::uintptr_t address(std::size_t offset = 0) const { return reinterpret_cast<std::uintptr_t>(_read) + offset; }

	private:
		HANDLE _mapping = nullptr;
		void* _write = nullptr;
		void* _read = nullptr;
	};
}

#include "PatchRig.h"

#include <stdexcept>

#include "GameIds.h"

namespace patch_test
{
	namespace
	{
		const vh::test::GameId table_ids{ table_ids_id, vh_patch_table_ids };
		const vh::test::GameId site_backward{ site_backward_id, reinterpret_cast<const void*>(&vh_patch_site_backward) };
		const vh::test::GameId site_forward{ site_forward_id, reinterpret_cast<const void*>(&vh_patch_site_forward) };

		// F is taken on trust: GetProcAddress knows only the name, so a type that differs from the
		// export's real signature compiles and goes wrong only when called.
		template <class F>
		F* bind(HMODULE module, const char* name)
		{
			const auto function = reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
			if (function == nullptr) {
				throw std::runtime_error(std::string("the probe plugin lacks ") + name);
			}
			return function;
		}

		// Returns the module so that loading can happen inside a member initializer.
		HMODULE load(vh::test::StandInHost& host)
		{
			if (!host.load()) {
				throw std::runtime_error("the probe plugin did not load");
			}
			return host.module();
		}
	}

	// The address just past .text in the running executable. VirtualSize is not rounded up to a
	// page: base 0x140000000, section at 0x1000 and size 0x2345 give 0x140003345.
	std::uintptr_t text_end()
	{
		const auto base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
		const auto sections = IMAGE_FIRST_SECTION(nt);
		for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
			// Six bytes take in the terminating null, so a longer name such as ".textbss" does not
			// match.
			if (std::memcmp(sections[i].Name, ".text", 6) == 0) {
				return reinterpret_cast<std::uintptr_t>(base) + sections[i].VirtualAddress + sections[i].Misc.VirtualSize;
			}
		}
		throw std::runtime_error("no .text section");
	}

	std::uint64_t allocation_granularity()
	{
		SYSTEM_INFO info{};
		::GetSystemInfo(&info);
		return info.dwAllocationGranularity;
	}

	// The result describes the run of like pages starting at the page that holds the address, so
	// BaseAddress for 0x12345 is 0x12000.
	MEMORY_BASIC_INFORMATION query(std::uintptr_t address)
	{
		MEMORY_BASIC_INFORMATION region{};
		if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == 0) {
			throw std::runtime_error("VirtualQuery failed");
		}
		return region;
	}

	// Binding everything here means one missing export fails the construction, and no Probe exists
	// with a null pointer.
	Probe::Probe(HMODULE module) :
		id_address(bind<probe::IdAddress>(module, "VarnhollowProbe_IdAddress")),
		guarded_write(bind<probe::GuardedWrite>(module, "VarnhollowProbe_GuardedWrite")),
		swap_slot_export(bind<probe::SwapSlot>(module, "VarnhollowProbe_SwapSlot")),
		swap_slot_typed(bind<probe::SwapSlotTyped>(module, "VarnhollowProbe_SwapSlotTyped")),
		patch_rel32_export(bind<probe::PatchRel32>(module, "VarnhollowProbe_PatchRel32")),
		observe_stopped_threads(bind<probe::ObserveStoppedThreads>(module, "VarnhollowProbe_ObserveStoppedThreads")),
		commit_batch(bind<probe::CommitBatch>(module, "VarnhollowProbe_CommitBatch")),
		new_trampoline(bind<probe::NewTrampoline>(module, "VarnhollowProbe_NewTrampoline")),
		delete_trampoline(bind<probe::DeleteTrampoline>(module, "VarnhollowProbe_DeleteTrampoline")),
		create_trampoline(bind<probe::CreateTrampoline>(module, "VarnhollowProbe_CreateTrampoline")),
		trampoline_state_of(bind<probe::GetTrampolineState>(module, "VarnhollowProbe_TrampolineState")),
		make_thunk_in(bind<probe::MakeThunk>(module, "VarnhollowProbe_MakeThunk")),
		stats_of(bind<probe::TrampolineStats>(module, "VarnhollowProbe_TrampolineStats")),
		alloc_trampoline(bind<probe::AllocTrampoline>(module, "VarnhollowProbe_AllocTrampoline")),
		set_log_level(bind<probe::SetLogLevel>(module, "VarnhollowProbe_SetLogLevel")),
		add_hook(bind<probe::AddHook>(module, "VarnhollowProbe_AddHook")),
		add_null_hook(bind<probe::AddNullHook>(module, "VarnhollowProbe_AddNullHook")),
		enqueue_hook(bind<probe::EnqueueHook>(module, "VarnhollowProbe_EnqueueHook")),
		hook_events_into(bind<probe::HookEvents>(module, "VarnhollowProbe_HookEvents")),
		queued_hooks(bind<probe::QueuedHooks>(module, "VarnhollowProbe_QueuedHooks"))
	{}

	probe::TrampolineState Probe::trampoline() const
	{
		probe::TrampolineState state{};
		trampoline_state_of(nullptr, &state);
		return state;
	}

	std::string Probe::stats(const void* trampoline) const
	{
		char text[256];
		stats_of(trampoline, text, sizeof(text));
		return text;
	}

	std::string Probe::hook_events() const
	{
		char text[1024];
		hook_events_into(text, sizeof(text));
		return text;
	}

	void unload_plugin(const vh::test::StandInHost& host)
	{
		// GetModuleHandleW adds no reference, so this only checks that the path still leads to the
		// same module; one that is already gone is not freed again.
		if (host.module() != nullptr && ::GetModuleHandleW(host.plugin_path().c_str()) == host.module()) {
			::FreeLibrary(host.module());
		}
	}

	// host has to be declared before probe, because members initialise in declaration order and
	// load(host) needs it built.
	LoadedProbe::LoadedProbe(vh::test::HostOptions options) : host(std::move(options)), probe(load(host)) {}

	ReadOnlyPage::ReadOnlyPage()
	{
		// INVALID_HANDLE_VALUE backs the section with the paging file, so both views share the
		// same zero-filled page.
		_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x1000, nullptr);
		if (_mapping == nullptr) {
			throw std::runtime_error("CreateFileMappingW failed");
		}
		_write = ::MapViewOfFile(_mapping, FILE_MAP_WRITE, 0, 0, 0x1000);
		_read = ::MapViewOfFile(_mapping, FILE_MAP_READ, 0, 0, 0x1000);
		if (_write == nullptr || _read == nullptr) {
			throw std::runtime_error("MapViewOfFile failed");
		}
		DWORD old = 0;
		// Here success is the error: the page is only useful if a view mapped with FILE_MAP_READ
		// refuses to become writable.
		if (::VirtualProtect(_read, 8, PAGE_EXECUTE_READWRITE, &old)) {
			throw std::runtime_error("the read-only view's protection can be changed here");
		}
	}

	ReadOnlyPage::~ReadOnlyPage()
	{
		if (_read != nullptr) {
			::UnmapViewOfFile(_read);
		}
		if (_write != nullptr) {
			::UnmapViewOfFile(_write);
		}
		if (_mapping != nullptr) {
			::CloseHandle(_mapping);
		}
	}

	// Bytes written through the writable view show up at the same offset in the read-only one. The
	// range is not checked, so offset + count must stay within 0x1000.
	void ReadOnlyPage::fill(std::size_t offset, const void* bytes, std::size_t count)
	{
		std::memcpy(static_cast<std::uint8_t*>(_write) + offset, bytes, count);
	}
}

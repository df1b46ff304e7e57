/*
 * Hands out pieces of one executable memory block, front to back, mostly as jump thunks. create
 * looks for free memory in a window worked out from the end of the module's text segment, adopt
 * takes ownership of the block, and make_thunk carves thunks from it through allocate. Space comes
 * back only when reset releases the whole block, so a thunk address is good only until then.
 */
#include "REL/Trampoline.h"

#include <cstring>

#include <windows.h>

#include "REL/Module.h"
#include "REL/PatchMath.h"
#include "REL/Relocation.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		constexpr std::uint8_t breakpoint = 0xCC;
	}

	void Trampoline::create(std::size_t size)
	{
		if (size == 0) {
			SFSE::log::fatal("cannot create a trampoline with a zero size");
		}

		const auto text = Module::get().segment(Segment::text);
		const std::uintptr_t target = Impl::to_address(text.address()) + static_cast<std::uintptr_t>(text.size());

		void* block = Impl::AllocTrampoline(size, target);
		if (block == nullptr) {
			SFSE::log::fatal("failed to create trampoline");
		}

		// VirtualFree with MEM_RELEASE demands a size of zero, so the callback ignores the size it
		// is given.
		adopt(block, size, [](void* memory, std::size_t) { ::VirtualFree(memory, 0, MEM_RELEASE); });
	}

	void Trampoline::adopt(void* block, std::size_t size, release_action release)
	{
		std::memset(block, breakpoint, size);
		// The old block goes before the fields change, because reset passes _block and _capacity
		// to the release action stored with them.
		reset();
		_release = std::move(release);
		_block = block;
		_capacity = size;
		_used = 0;
		stats();
	}

	void Trampoline::reset()
	{
		if (_block != nullptr && _release) {
			_release(_block, _capacity);
		}
		_release = nullptr;
		// The cached thunks point into the released block, so a later make_thunk must not find
		// them.
		_thunks.clear();
		_block = nullptr;
		_capacity = 0;
		_used = 0;
	}

	void* Trampoline::allocate(std::size_t size)
	{
		const std::size_t available = free_size();
		// An exact fit passes: with 16 bytes free, a request for 16 succeeds and one for 17 ends
		// the process.
		if (available < size) {
			SFSE::log::fatal(fmt::format("Failed to handle allocation request\nAllocate Size: {}\nFree Size: {}", size, available));
		}
		void* result = static_cast<std::uint8_t*>(_block) + _used;
		_used += size;
		stats();
		return result;
	}

	void* Trampoline::make_thunk(std::uintptr_t destination)
	{
		// Asking twice for one destination returns the same thunk and uses no more space.
		if (const auto known = _thunks.find(destination); known != _thunks.end()) {
			return known->second;
		}
		void* thunk = allocate(thunk_size);
		// A plain copy is enough: the thunk is written whole before any site leads to it
		// (a rewrite points a site at a thunk only once this returns) and never again, so
		// no thread can run it half written.
		const ThunkBytes bytes = thunk_bytes(destination);
		std::memcpy(thunk, bytes.data(), bytes.size());
		_thunks.emplace(destination, thunk);
		return thunk;
	}

	void Trampoline::stats() const
	{
		SFSE::log::debug("{}", trampoline_stats(_name, _used, _capacity));
	}

	Trampoline& default_trampoline()
	{
		static Trampoline trampoline("Default Trampoline");
		return trampoline;
	}

	namespace Impl
	{
		void* AllocTrampoline(std::size_t size, std::uintptr_t target)
		{
			SYSTEM_INFO system{};
			::GetSystemInfo(&system);
			const std::uint64_t granularity = system.dwAllocationGranularity;
			const SearchWindow window = search_window(target, granularity);

			// Upward from the bottom of the window: the block is the lowest free region
			// that fits, not the one nearest the target.
			std::uint64_t address = window.low;
			for (;;) {
				MEMORY_BASIC_INFORMATION region{};
				if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == 0) {
					SFSE::log::error("VirtualQuery failed with code: 0x{:08X}", ::GetLastError());
					return nullptr;
				}

				const auto base = reinterpret_cast<std::uint64_t>(region.BaseAddress);
				const std::uint64_t end = base + region.RegionSize;
				if (region.State == MEM_FREE) {
					if (const auto start = fit_in_free_region(base, region.RegionSize, granularity, size)) {
						void* block = ::VirtualAlloc(reinterpret_cast<void*>(*start), size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
						if (block != nullptr) {
							return block;
						}
						SFSE::log::error("VirtualAlloc failed with code: 0x{:08X}", ::GetLastError());
					}
				}

				// Regions are walked end to end: one of 0x3000 bytes at 0x10000 sends the next
				// query to 0x13000. An end that does not pass the current address would loop
				// forever, hence the first test.
				if (end <= address || end >= window.high) {
					return nullptr;
				}
				address = end;
			}
		}
	}
}

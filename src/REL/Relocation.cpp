#include "REL/Relocation.h"

#include <atomic>
#include <cstring>

#include <windows.h>

#include "REL/IDDB.h"
#include "REL/Module.h"
#include "REL/PatchMath.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		// Makes a range writable and executable for its lifetime, then puts the old
		// protection back (whether that succeeds is of no use to anyone).
		class WritableRange
		{
		public:
			WritableRange(void* address, std::size_t size) : _address(address), _size(size)
			{
				_active = ::VirtualProtect(_address, _size, PAGE_EXECUTE_READWRITE, &_old) != FALSE;
			}
			~WritableRange()
			{
				if (_active) {
					DWORD ignored = 0;
					::VirtualProtect(_address, _size, _old, &ignored);
				}
			}
			WritableRange(const WritableRange&) = delete;
			WritableRange& operator=(const WritableRange&) = delete;

			explicit operator bool() const { return _active; }

		private:
			void* _address;
			std::size_t _size;
			DWORD _old = 0;
			bool _active = false;
		};

		bool aligned_word(std::uintptr_t address) { return address % alignof(std::uint64_t) == 0; }

		std::uint64_t read_word(std::uintptr_t address)
		{
			if (aligned_word(address)) {
				return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(address)).load(std::memory_order_acquire);
			}
			std::uint64_t value = 0;
			std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
			return value;
		}

		void store_forward(void* forward, std::uint64_t value)
		{
			if (forward == nullptr) {
				return;
			}
			std::memcpy(forward, &value, sizeof(value));
			// The patch that follows publishes the forward pointer to other threads.
			std::atomic_thread_fence(std::memory_order_release);
		}
	}

	std::uintptr_t id_address(std::uint64_t id, std::ptrdiff_t displacement)
	{
		// The database reads the module's version while it builds, so the module comes first.
		const std::uintptr_t base = Impl::to_address(Module::get().base());
		const std::uint64_t offset = IDDB::get().offset(id);
		return base + static_cast<std::uintptr_t>(offset) + static_cast<std::uintptr_t>(displacement);
	}

	void guarded_write(std::uintptr_t destination, const void* source, std::size_t count)
	{
		const WritableRange writable(reinterpret_cast<void*>(destination), count);
		if (!writable) {
			return;
		}
		if (count == sizeof(std::uint64_t) && aligned_word(destination)) {
			// A game thread may be reading this pointer right now: it must see the old
			// one or the new one, never a mix.
			std::uint64_t value = 0;
			std::memcpy(&value, source, sizeof(value));
			std::atomic_ref(*reinterpret_cast<std::uint64_t*>(destination)).store(value, std::memory_order_release);
			return;
		}
		std::memcpy(reinterpret_cast<void*>(destination), source, count);
	}

	namespace Impl
	{
		std::uintptr_t swap_table_slot(std::uintptr_t table, std::size_t index, std::uintptr_t replacement, void* forward)
		{
			const std::uintptr_t slot = table + sizeof(std::uintptr_t) * index;
			const std::uint64_t displaced = read_word(slot);
			// Set the forward pointer before the slot changes: a game thread may call the
			// replacement the moment it is in place.
			store_forward(forward, displaced);

			const std::uint64_t value = replacement;
			guarded_write(slot, &value, sizeof(value));
			return static_cast<std::uintptr_t>(displaced);
		}

		std::uintptr_t patch_rel32(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target, void* forward)
		{
			const auto displacement = rel32_displacement(site, target);
			if (!displacement) {
				SFSE::log::fatal(fmt::format("Patch target out of reach of call site!\nSite: {:X}\nTarget: {:X}", site, target));
			}

			std::int32_t old_displacement = 0;
			std::memcpy(&old_displacement, reinterpret_cast<const void*>(site + 1), sizeof(old_displacement));
			const std::uintptr_t displaced = rel32_target(site, old_displacement);
			store_forward(forward, displaced);

			const auto bytes = rel32_bytes(opcode, *displacement);
			guarded_write(site, bytes.data(), bytes.size());
			return displaced;
		}
	}
}

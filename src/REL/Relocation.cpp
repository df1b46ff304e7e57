#include "REL/Relocation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <windows.h>

#include "Platform/PluginModule.h"
#include "REL/CodeWrite.h"
#include "REL/IDDB.h"
#include "REL/Module.h"
#include "REL/PatchCheck.h"
#include "REL/PatchMath.h"
#include "REL/Trampoline.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		// Windows on x86-64 protects memory in pages of 4 KB.
		constexpr std::uintptr_t x64_page_size = 0x1000;

		// Makes a range writable and executable for its lifetime, then puts the old
		// protection back (whether that succeeds is of no use to anyone).
		class WritableRange
		{
		public:
			WritableRange(void* address, std::size_t size) : _address(address), _size(size)
			{
				_active = ::VirtualProtect(_address, _size, PAGE_EXECUTE_READWRITE, &_old) != FALSE;
				_error = _active ? 0 : static_cast<std::uint32_t>(::GetLastError());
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

			// Why the range is not writable.
			check::WriteRefusal refusal() const
			{
				const auto address = reinterpret_cast<std::uintptr_t>(_address);
				return { .reason = check::WriteRefusal::Reason::page, .at = address - address % x64_page_size, .error = _error };
			}

		private:
			void* _address;
			std::size_t _size;
			DWORD _old = 0;
			bool _active = false;
			std::uint32_t _error = 0;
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

		constexpr DWORD executable_protection = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
			PAGE_EXECUTE_WRITECOPY;

		// The file name of the module that holds `address`, or "" when none does.
		std::string module_name_at(std::uintptr_t address)
		{
			HMODULE module = nullptr;
			if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
					reinterpret_cast<LPCWSTR>(address), &module)) {
				return {};
			}
			std::wstring path(MAX_PATH, L'\0');
			for (;;) {
				const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
				if (length == 0) {
					return {};
				}
				if (length < path.size()) {
					path.resize(length);
					break;
				}
				path.resize(path.size() * 2);
			}
			const auto name = std::filesystem::path(path).filename().u8string();
			return std::string(name.begin(), name.end());
		}

		// Committed executable memory outside the game: another module's code, or a
		// block another plugin allocated for its thunks.
		std::optional<std::string> foreign_code(std::uint64_t address)
		{
			MEMORY_BASIC_INFORMATION info{};
			if (::VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof(info)) == 0 || info.State != MEM_COMMIT ||
				(info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 || (info.Protect & executable_protection) == 0) {
				return std::nullopt;
			}
			return module_name_at(static_cast<std::uintptr_t>(address));
		}

		// The layout a loaded image's headers give; its headers lie in its first mapped region.
		std::optional<check::ImageLayout> loaded_layout(std::uintptr_t base)
		{
			MEMORY_BASIC_INFORMATION info{};
			std::size_t headers = 0;
			if (::VirtualQuery(reinterpret_cast<const void*>(base), &info, sizeof(info)) != 0 && info.State == MEM_COMMIT) {
				headers = info.RegionSize - (base - reinterpret_cast<std::uintptr_t>(info.BaseAddress));
			}
			return check::read_layout(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(base),
				std::min<std::size_t>(headers, 0x10000)));
		}

		// Varnhollow's own code: the DLL this is linked into, and the default trampoline's
		// block, wherever the host put it.
		bool own_code(std::uint64_t address)
		{
			static const auto dll = [] {
				const auto base = reinterpret_cast<std::uintptr_t>(Platform::plugin_module());
				const auto layout = loaded_layout(base);
				return std::pair<std::uintptr_t, std::uintptr_t>{ base, layout ? layout->image_size : 0 };
			}();
			if (address >= dll.first && address - dll.first < dll.second) {
				return true;
			}
			const auto& trampoline = default_trampoline();
			const auto block = reinterpret_cast<std::uintptr_t>(trampoline.block());
			return block != 0 && address >= block && address - block < trampoline.capacity();
		}

		check::GameImage load_game_image()
		{
			check::GameImage image;
			image.base = Module::get().base();
			if (auto layout = loaded_layout(image.base)) {
				image.layout = std::move(*layout);
			}
			image.read = [](std::uint64_t address, std::span<std::uint8_t> out) {
				std::memcpy(out.data(), reinterpret_cast<const void*>(address), out.size());
			};
			image.foreign_code = &foreign_code;
			image.own_code = &own_code;
			return image;
		}
	}

	const check::GameImage& game_image()
	{
		static const check::GameImage image = load_game_image();
		return image;
	}

	std::uintptr_t id_code(std::uint64_t id)
	{
		const std::uintptr_t address = id_address(id);
		const auto& image = game_image();
		if (!image.is_code(address)) {
			SFSE::log::fatal(check::not_code_text(id, address - image.base));
		}
		return address;
	}

	std::uintptr_t id_address(std::uint64_t id, std::ptrdiff_t displacement)
	{
		// The database reads the module's version while it builds, so the module comes first.
		const std::uintptr_t base = Impl::to_address(Module::get().base());
		const std::uint64_t offset = IDDB::get().offset(id);
		return base + static_cast<std::uintptr_t>(offset) + static_cast<std::uintptr_t>(displacement);
	}

	std::optional<check::WriteRefusal> guarded_write(std::uintptr_t destination, const void* source, std::size_t count)
	{
		const WritableRange writable(reinterpret_cast<void*>(destination), count);
		if (!writable) {
			return writable.refusal();
		}
		return Impl::write_code(destination, source, count, { destination, count });
	}

	namespace Impl
	{
		std::int32_t reachable_displacement(std::uintptr_t site, std::uintptr_t target)
		{
			const auto displacement = rel32_displacement(site, target);
			if (!displacement) {
				SFSE::log::fatal(fmt::format("Patch target out of reach of call site!\nSite: {:X}\nTarget: {:X}", site, target));
			}
			return *displacement;
		}

		Patched<std::uintptr_t> swap_table_slot(std::uintptr_t table, std::size_t index, std::uintptr_t replacement,
			ForwardRef forward)
		{
			const std::uintptr_t slot = table + sizeof(std::uintptr_t) * index;
			const std::uint64_t displaced = read_word(slot);
			// Set the forward pointer before the slot changes: a game thread may call the
			// replacement the moment it is in place.
			forward.store(static_cast<std::uintptr_t>(displaced));

			const std::uint64_t value = replacement;
			if (!aligned_word(slot)) {
				// No one store covers a slot out of line: it changes as code does.
				return { static_cast<std::uintptr_t>(displaced), guarded_write(slot, &value, sizeof(value)) };
			}
			const WritableRange writable(reinterpret_cast<void*>(slot), sizeof(value));
			if (!writable) {
				return { static_cast<std::uintptr_t>(displaced), writable.refusal() };
			}
			// A thread that calls through the table meanwhile loads the old pointer or the new one.
			write_code_bytes(slot, &value, sizeof(value));
			return { static_cast<std::uintptr_t>(displaced), std::nullopt };
		}

		Patched<std::uintptr_t> patch_rel32(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target,
			ForwardRef forward)
		{
			const auto displacement = reachable_displacement(site, target);

			std::int32_t old_displacement = 0;
			std::memcpy(&old_displacement, reinterpret_cast<const void*>(site + 1), sizeof(old_displacement));
			const std::uintptr_t displaced = rel32_target(site, old_displacement);
			forward.store(displaced);

			// With the opcode already in place only the displacement changes.
			const auto bytes = rel32_bytes(opcode, displacement);
			const bool same_opcode = *reinterpret_cast<const volatile std::uint8_t*>(site) == opcode;
			const std::uintptr_t from = same_opcode ? site + 1 : site;
			const std::size_t count = same_opcode ? bytes.size() - 1 : bytes.size();
			const WritableRange writable(reinterpret_cast<void*>(from), count);
			if (!writable) {
				return { displaced, writable.refusal() };
			}
			return { displaced, write_code(from, bytes.data() + (same_opcode ? 1 : 0), count, { site, bytes.size() }) };
		}
	}
}
